#include "common/stall_watchdog.h"

namespace robotsync {
namespace {

int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

}  // namespace

StallWatchdog::StallWatchdog(Clock& clock, Duration limit, std::function<void()> on_stall)
    : clock_(clock),
      limit_(limit),
      on_stall_(std::move(on_stall)),
      last_ms_(Millis(clock.Now())),
      thread_([this](std::stop_token stop) { Watch(stop); }) {}

StallWatchdog::~StallWatchdog() {
  thread_.request_stop();
  thread_.join();
}

void StallWatchdog::Touch() { last_ms_.store(Millis(clock_.Now())); }

void StallWatchdog::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Duration left = Duration(last_ms_.load() + limit_.count() - Millis(clock_.Now()));
    if (left <= Duration::zero()) {
      fired_ = true;
      on_stall_();
      return;
    }
    if (!clock_.SleepFor(left, stop)) return;
  }
}

}  // namespace robotsync
