#include "common/clock.h"

namespace robotsync {

int64_t UnixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

WallTime SystemClock::Now() { return std::chrono::system_clock::now(); }

bool SystemClock::SleepFor(Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Measured on the steady clock so that wall-clock steps do not stretch it.
  const auto deadline = std::chrono::steady_clock::now() + d;
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

SystemClock& SystemClock::Get() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime start) : now_(start) {}

WallTime ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const WallTime deadline = now_ + d;
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(it);
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::Set(WallTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int ManualClock::CountPendingLocked() const {
  return static_cast<int>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

void ManualClock::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return CountPendingLocked() >= n; });
}

int ManualClock::sleepers() {
  std::lock_guard lock(mu_);
  return CountPendingLocked();
}

}  // namespace robotsync
