#include "common/stall_watchdog.h"

namespace robotsync {

StallWatchdog::StallWatchdog(Clock& clock, Duration limit, std::function<void()> on_stall)
    : clock_(clock),
      limit_(limit),
      on_stall_(std::move(on_stall)),
      last_ms_(SteadyMillis(clock.Steady())),
      thread_([this](std::stop_token stop) { Watch(stop); }) {}

StallWatchdog::~StallWatchdog() {
  thread_.request_stop();
  thread_.join();
}

void StallWatchdog::Touch() { last_ms_.store(SteadyMillis(clock_.Steady())); }

void StallWatchdog::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Duration left = Duration(last_ms_.load() + limit_.count() - SteadyMillis(clock_.Steady()));
    if (left <= Duration::zero()) {
      fired_ = true;
      on_stall_();
      return;
    }
    if (!clock_.SleepFor(left, stop)) return;
  }
}

}  // namespace robotsync
