/*
 * Supplies the real clocks and a hand-moved one for tests, with helpers that turn readings into
 * counts. A sleeper on the manual clock files its deadline under the mutex and waits; Advance
 * moves the time and wakes it to check again. WaitForSleepers watches the same deadlines, so a
 * test can let its threads fall asleep before it advances.
 */
#include "common/clock.h"

namespace robotsync {

int64_t UnixSeconds(WallTime t) {
  // Floor, not a cast: 1.5 s before the epoch gives -2, where truncation would give -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

int64_t SteadySeconds(SteadyTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t SteadyMillis(SteadyTime t) {
  return std::chrono::floor<Duration>(t.time_since_epoch()).count();
}

WallTime SystemClock::Now() { return std::chrono::system_clock::now(); }

SteadyTime SystemClock::Steady() { return std::chrono::steady_clock::now(); }

bool SystemClock::SleepFor(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const auto deadline = std::chrono::steady_clock::now() + d;
  // The predicate is never true, so a spurious wake-up goes back to waiting for the deadline or
  // the stop.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

SystemClock& SystemClock::Get() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime start)
    : now_(start),
      steady_(std::chrono::duration_cast<SteadyTime::duration>(start.time_since_epoch())) {}

WallTime ManualClock::Now() {
  MutexLock lock(mu_);
  return now_;
}

SteadyTime ManualClock::Steady() {
  MutexLock lock(mu_);
  return steady_;
}

bool ManualClock::SleepFor(Duration d, std::stop_token stop) {
  MutexLock lock(mu_);
  const SteadyTime deadline = steady_ + d;
  auto it = deadlines_.insert({deadline, stop});
  // Wakes WaitForSleepers, whose count this deadline may complete.
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] {
    mu_.AssertHeld();
    return steady_ >= deadline;
  });
  deadlines_.erase(it);
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(Duration d) {
  MutexLock lock(mu_);
  now_ += d;
  steady_ += d;
  cv_.notify_all();
}

void ManualClock::StepWall(Duration d) {
  MutexLock lock(mu_);
  // No notify: no waiter's condition reads now_.
  now_ += d;
}

int ManualClock::CountPendingLocked() const {
  int pending = 0;
  // Skips deadlines already reached, whose sleepers may not have erased them yet: at steady 100,
  // deadlines 100, 150 and 200 count as 2. The order compares times alone, so the empty stop token
  // in the key has no effect.
  for (auto it = deadlines_.upper_bound({steady_, {}}); it != deadlines_.end(); ++it) {
    if (!it->second.stop_requested()) ++pending;
  }
  return pending;
}

void ManualClock::WaitForSleepers(int n) {
  MutexLock lock(mu_);
  cv_.wait(lock, [&] {
    mu_.AssertHeld();
    return CountPendingLocked() >= n;
  });
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    mu_.AssertHeld();
    return CountPendingLocked() >= n;
  });
}

int ManualClock::sleepers() {
  MutexLock lock(mu_);
  return CountPendingLocked();
}

}  // namespace robotsync
