#ifndef ROBOT_SYNC_COMMON_STALL_WATCHDOG_H_
#define ROBOT_SYNC_COMMON_STALL_WATCHDOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/clock.h"

namespace robotsync {

// Calls "on_stall" once, on a thread of its own, when Touch() has not been
// called for "limit" of "clock"'s monotonic time (the time starts at
// construction). Used to cancel a call that waits for a peer that went
// silent. Destruction stops the watch and joins its thread; "on_stall" is
// never called after the destructor returns.
class StallWatchdog {
 public:
  // "clock" must outlive the watchdog.
  StallWatchdog(Clock& clock, Duration limit, std::function<void()> on_stall);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Something arrived: the limit counts again from now. Thread-safe.
  void Touch();
  // Whether "on_stall" has been called.
  bool fired() const { return fired_.load(); }

 private:
  void Watch(std::stop_token stop);

  Clock& clock_;
  const Duration limit_;
  const std::function<void()> on_stall_;
  std::atomic<int64_t> last_ms_;  // of the last Touch, on clock_'s monotonic reading
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: starts once the members above are set
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_STALL_WATCHDOG_H_
