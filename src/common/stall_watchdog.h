#ifndef ROBOT_SYNC_COMMON_STALL_WATCHDOG_H_
#define ROBOT_SYNC_COMMON_STALL_WATCHDOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

#include "common/clock.h"

namespace robotsync {

// The latest sign of life of a peer, in milliseconds of a clock's monotonic
// reading: what receives from the peer sets it, its StallWatchdog reads it.
// Thread-safe.
class LastActivity {
 public:
  // No sign of life yet: longer ago than any limit.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

  LastActivity() = default;
  explicit LastActivity(SteadyTime t) : ms_(SteadyMillis(t)) {}

  void Set(SteadyTime t) { ms_.store(SteadyMillis(t)); }
  int64_t Get() const { return ms_.load(); }
  // How long it has been quiet at "now"; the longest Duration when never.
  Duration SilenceAt(SteadyTime now) const;

 private:
  std::atomic<int64_t> ms_{kNever};
};

// Calls "on_stall" once, on a thread of its own, when a peer has shown no
// sign of life for "limit" of "clock"'s monotonic time. Used to cancel a
// call that waits for a peer that went silent. Destruction stops the watch
// and joins its thread; "on_stall" is never called after the destructor
// returns.
class StallWatchdog {
 public:
  struct Settings {
    Duration limit;
    // Zero: the watch looks exactly when the limit would be reached.
    // Otherwise it looks only every "period" from its start: a watch over a
    // long limit that need not follow every sign of life.
    Duration period = Duration::zero();
  };

  // Watches "activity", which the caller sets and which, like "clock", must
  // outlive the watchdog.
  StallWatchdog(Clock& clock, Settings settings, const LastActivity& activity,
                std::function<void()> on_stall);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Whether "on_stall" has been called.
  bool fired() const { return fired_.load(); }

 private:
  // When the watch looks next, the "look"-th time since "started".
  SteadyTime NextLook(SteadyTime started, int64_t look) const;
  void Watch(std::stop_token stop);

  Clock& clock_;
  const Settings settings_;
  const LastActivity& activity_;
  const std::function<void()> on_stall_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: starts once the members above are set
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_STALL_WATCHDOG_H_
