/*
 * Runs a thread that sleeps until its next look, measures the peer's silence afresh on waking, and
 * either sleeps again or calls on_stall and ends. A sign of life doesn't wake the thread; it only
 * shortens the silence found at the next look.
 */
#include "common/stall_watchdog.h"

#include "common/thread_name.h"

namespace robotsync {

Duration LastActivity::SilenceAt(SteadyTime now) const {
  const int64_t last = ms_.load();
  // Tested first because subtracting kNever, the smallest int64_t, would overflow.
  if (last == kNever) return Duration::max();
  return Duration(SteadyMillis(now) - last);
}

StallWatchdog::StallWatchdog(Clock& clock, Settings settings, const LastActivity& activity,
                             std::function<void()> on_stall)
    : clock_(clock),
      settings_(settings),
      activity_(activity),
      on_stall_(std::move(on_stall)),
      thread_([this](std::stop_token stop) { Watch(stop); }) {}

// Waits for a running on_stall to return, so on_stall must not destroy the watchdog: the thread
// would be joining itself.
StallWatchdog::~StallWatchdog() {
  thread_.request_stop();
  thread_.join();
}

SteadyTime StallWatchdog::NextLook(SteadyTime started, int64_t look) const {
  if (settings_.period > Duration::zero()) return started + look * settings_.period;
  const SteadyTime now = clock_.Steady();
  const Duration silence = activity_.SilenceAt(now);
  // With a 60 s limit and 50 s of silence, the next look is 10 s from now.
  return silence >= settings_.limit ? now : now + (settings_.limit - silence);
}

void StallWatchdog::Watch(std::stop_token stop) {
  NameThisThread("rs-watchdog");
  const SteadyTime started = clock_.Steady();
  for (int64_t look = 1;; ++look) {
    const Duration wait =
        std::chrono::duration_cast<Duration>(NextLook(started, look) - clock_.Steady());
    if (!clock_.SleepFor(wait, stop)) return;
    if (activity_.SilenceAt(clock_.Steady()) >= settings_.limit) {
      // Set before the call, so that whatever on_stall sets off already sees fired() true.
      fired_ = true;
      on_stall_();
      return;
    }
  }
}

}  // namespace robotsync
