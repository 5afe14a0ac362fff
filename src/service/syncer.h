#ifndef ROBOT_SYNC_SERVICE_SYNCER_H_
#define ROBOT_SYNC_SERVICE_SYNCER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "brimcoil-canal.grpc.pb.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/handover_queue.h"
#include "common/liveness.h"
#include "common/mutex.h"
#include "common/random.h"
#include "common/stall_watchdog.h"
#include "common/stream_end.h"
#include "config/conf.h"
#include "pull/pull_engine.h"
#include "rpc/grpc_util.h"

namespace robotsync {

struct SyncerOptions {
  std::string ca_file = kCaBundlePath;
  // The watch connection's keepalive (see ChannelOptions).
  ChannelOptions channel;
  // The verified robot ID, or empty without an identity.
  std::string robot_id;
  // The watch thread's signs of life, or null.
  Liveness* liveness = nullptr;
  // The random share of each reconnect delay; empty: a seeded generator.
  RandomSource random;
  // Called once the consumer and engine threads run, before the first
  // stream opens; then as each stream opens and ends (with its error, and
  // why it ended as the robot saw it).
  std::function<void()> on_started;
  std::function<void()> on_watch_open;
  std::function<void(const Error&, StreamEnd)> on_watch_end;
  // Called on the consumer thread for each event handed to the engine.
  std::function<void(const WatchEvent&)> on_event;
};

// Keeps one watch stream open to the cloud for the life of the process,
// acknowledges update events once the consumer thread has taken them, and
// feeds them to the pull engine.
//
// A link can die without a word, so the robot looks for itself:
//
//   a stream ends by                        then
//   the server, with its status             the next stream, as always
//   its keepalive going unanswered, its     the next stream on a new connection,
//   silence past the cadence its            and once it is open (its opening
//   heartbeats set, or a link change        acknowledgement sent) one global sync,
//   (LinkChanged)                           since events may have been lost
//   the hour's silence of a cloud that      the next stream on a new connection
//   sends no heartbeats, a broken           (the keepalive answers for a quiet
//   transport, or no opening                connection: no sync)
//
// The silence limit is an hour until the stream has brought two
// heartbeats; then three times the longest gap between heartbeats seen on
// it (HeartbeatCadence).
class Syncer {
 public:
  // After a stream ends, or fails to open, the next one opens after
  // kReconnectDelay plus a random share of a span. The span is
  // kReconnectDelay, and doubles with each further stream in a row that
  // delivered nothing, up to kMaxReconnectDelay for the whole wait; a stream
  // that delivered anything starts it again. A fleet whose server went away
  // comes back spread over the span, not in one second.
  static constexpr std::chrono::seconds kReconnectDelay{10};
  static constexpr std::chrono::seconds kMaxReconnectDelay{300};
  // The wait after "quiet" streams in a row delivered nothing, for the
  // random share "share" in [0, 1].
  static Duration ReconnectDelay(int quiet, double share);
  // Every kWatchdogPeriod from a stream's opening, its watchdog looks at
  // the latest receive on any stream, and cancels the stream once it finds
  // more than an hour of silence.
  static constexpr Duration kWatchdogPeriod = std::chrono::seconds(1800);
  static constexpr Duration kSilenceLimit = std::chrono::hours(1) + std::chrono::milliseconds(1);
  // After a link change the next stream opens within a random share of
  // this: the new path is there at once, and nothing waits for the cloud.
  static constexpr Duration kLinkChangeReconnect = std::chrono::seconds(2);

  // "clock" and "engine" (the start sequence builds it) must outlive the
  // Syncer; the Syncer runs the engine's thread and feeds it.
  Syncer(Clock& clock, PullEngine& engine, SyncerOptions options = {});
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // TLS credentials and the watch connection, then the pull engine.
  Error Initialize(const Config& config);

  // Starts the consumer and engine threads, then runs the watch loop on the
  // calling thread. Never returns.
  [[noreturn]] void Start();

  // Start until "stop" is requested; then every thread it started is joined.
  void Run(std::stop_token stop);

  // The latest return from a receive on any watch stream, on the monotonic
  // clock (a wall clock stepped by NTP would hide a dead stream, or cancel a
  // live one). Never until the first receive.
  const LastActivity& lastRecvTime() const { return lastRecvTime_; }
  // Whether the watch thread waits for the consumer to take an event.
  bool eventWaiting() const { return eventChan_.Offered(); }

  // The link under the connection changed (a new primary connection, or
  // connectivity back to full): the stream open now is ended as lost, and
  // the next one opens at once on a new connection. Any thread.
  void LinkChanged() EXCLUDES(mu_);

 private:
  Error initializeWatchClient(const Config& config);
  // A connection of its own for the streams to come.
  Error NewConnection();
  // The life of one watch stream; returns why it ended (and in "end", how
  // the robot saw it end), and tells whether it delivered anything. Once
  // it is open, a global sync is asked for when "resync_owed" is set, and
  // the flag cleared.
  Error startWatch(std::stop_token stop, bool* delivered, StreamEnd* end, bool* resync_owed);
  void ConsumeEvents(std::stop_token stop);
  // Ends the stream open now, for "why", unless something ended it first.
  void Cancel(StreamEnd why) EXCLUDES(mu_);

  Clock& clock_;
  const SyncerOptions options_;
  const RandomSource random_;
  std::string address_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  // The watch thread's own: replaced by NewConnection.
  std::unique_ptr<robot_api_server::BrimcoilCanalServer::Stub> watchClient_;
  HandoverQueue<WatchEventPtr> eventChan_;
  PullEngine& pullPlanner_;  // the engine the consumer feeds
  LastActivity lastRecvTime_;

  // The stream's silence passed the limit its heartbeats set (its
  // watchdog's thread sets it before the stream ends; the watch thread
  // reads it after).
  std::atomic<bool> cadence_broken_{false};

  Mutex mu_;
  grpc::ClientContext* stream_ GUARDED_BY(mu_) = nullptr;  // the stream open now
  std::optional<StreamEnd> cancelled_ GUARDED_BY(mu_);     // why the robot ended it
  bool link_changed_ GUARDED_BY(mu_) = false;              // since the last stream began
};

// The silence a watch stream may keep, learnt from the cloud's heartbeats:
// nothing until two have come, then three times the longest gap between
// two of them seen so far, at least kLeast, at most Syncer's hour.
class HeartbeatCadence {
 public:
  static constexpr Duration kLeast = std::chrono::seconds(30);
  void Heartbeat(SteadyTime at);
  std::optional<Duration> SilenceLimit() const;

 private:
  std::optional<SteadyTime> last_;
  Duration longest_gap_{0};
  int count_ = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_SYNCER_H_
