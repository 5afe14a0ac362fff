#ifndef ROBOT_SYNC_SERVICE_SYNCER_H_
#define ROBOT_SYNC_SERVICE_SYNCER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "brimcoil-canal.grpc.pb.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/handover_queue.h"
#include "common/liveness.h"
#include "common/random.h"
#include "common/stall_watchdog.h"
#include "config/conf.h"
#include "pull/pull_engine.h"
#include "rpc/grpc_util.h"

namespace robotsync {

struct SyncerOptions {
  std::string ca_file = kCaBundlePath;
  // The verified robot ID, or empty without an identity.
  std::string robot_id;
  // The watch thread's signs of life, or null.
  Liveness* liveness = nullptr;
  // The random share of each reconnect delay; empty: a seeded generator.
  RandomSource random;
  // Called once the consumer and engine threads run, before the first
  // stream opens; then as each stream opens and ends (with why it ended).
  std::function<void()> on_started;
  std::function<void()> on_watch_open;
  std::function<void(const Error&)> on_watch_end;
  // Called on the consumer thread for each event handed to the engine.
  std::function<void(const WatchEvent&)> on_event;
};

// Keeps one watch stream open to the cloud for the life of the process,
// acknowledges update events once the consumer thread has taken them, and
// feeds them to the pull engine.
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

 private:
  Error initializeWatchClient(const Config& config);
  // The life of one watch stream; returns why it ended, and tells whether
  // it delivered anything.
  Error startWatch(std::stop_token stop, bool* delivered);
  void ConsumeEvents(std::stop_token stop);

  Clock& clock_;
  const SyncerOptions options_;
  const RandomSource random_;
  std::unique_ptr<robot_api_server::BrimcoilCanalServer::Stub> watchClient_;
  HandoverQueue<WatchEventPtr> eventChan_;
  PullEngine& pullPlanner_;  // the engine the consumer feeds
  LastActivity lastRecvTime_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_SYNCER_H_
