#ifndef ROBOT_SYNC_SERVICE_SYNCER_H_
#define ROBOT_SYNC_SERVICE_SYNCER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>

#include "brimcoil-canal.grpc.pb.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/handover_queue.h"
#include "common/liveness.h"
#include "config/conf.h"
#include "pull/pull_engine.h"
#include "rpc/grpc_util.h"

namespace robotsync {

// The time of the latest return from a receive on any watch stream, in
// whole seconds of the monotonic clock (a wall clock stepped by NTP would
// hide a dead stream, or cancel a live one), shared by the watch loop and
// the watchdogs. kNever until the first receive; "never" is longer ago than
// any silence limit.
class LastRecvTime {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  void Set(int64_t steady_seconds) { value_.store(steady_seconds); }
  int64_t Get() const { return value_.load(); }
  // True when more than "limit" seconds have passed since the last receive.
  bool SilentFor(int64_t now, int64_t limit) const {
    const int64_t last = value_.load();
    return last == kNever || now - last > limit;
  }

 private:
  std::atomic<int64_t> value_{kNever};
};

struct SyncerOptions {
  std::string ca_file = kCaBundlePath;
  // The verified robot ID, or empty; read once per stream.
  std::function<std::string()> robot_id = [] { return std::string(); };
  // The watch thread's signs of life, or null.
  Liveness* liveness = nullptr;
  // Called once the consumer and engine threads run, before the first
  // stream opens; then as each stream opens and ends (with why it ended).
  std::function<void()> on_started;
  std::function<void()> on_watch_open;
  std::function<void(const Error&)> on_watch_end;
};

// Keeps one watch stream open to the cloud for the life of the process,
// acknowledges update events once the consumer thread has taken them, and
// feeds them to the pull engine.
class Syncer {
 public:
  static constexpr std::chrono::seconds kReconnectDelay{10};
  static constexpr std::chrono::seconds kWatchdogPeriod{1800};
  static constexpr int64_t kSilenceLimit = 3600;

  // "clock" and "registry" must outlive the Syncer.
  Syncer(Clock& clock, const PullCommandRegistry& registry, SyncerOptions options = {});
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // TLS credentials and the watch connection, then the pull engine.
  Error Initialize(const Config& config);

  // Starts the consumer and engine threads, then runs the watch loop on the
  // calling thread. Never returns.
  [[noreturn]] void Start();

  // Start until "stop" is requested; then every thread it started is joined.
  void Run(std::stop_token stop);

  PullEngine& pullPlanner() { return pullPlanner_; }
  const LastRecvTime& lastRecvTime() const { return lastRecvTime_; }
  // Whether the watch thread waits for the consumer to take an event.
  bool eventWaiting() const { return eventChan_.Offered(); }

 private:
  Error initializeWatchClient(const Config& config);
  // The life of one watch stream; returns why it ended.
  Error startWatch(std::stop_token stop);
  void ConsumeEvents(std::stop_token stop);

  Clock& clock_;
  const SyncerOptions options_;
  std::unique_ptr<robot_api_server::BrimcoilCanalServer::Stub> watchClient_;
  HandoverQueue<WatchEventPtr> eventChan_;
  PullEngine pullPlanner_;
  LastRecvTime lastRecvTime_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_SYNCER_H_
