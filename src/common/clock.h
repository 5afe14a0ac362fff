#ifndef ROBOT_SYNC_COMMON_CLOCK_H_
#define ROBOT_SYNC_COMMON_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <stop_token>
#include <utility>

#include "common/mutex.h"

namespace robotsync {

using Duration = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Whole Unix seconds of a wall-clock time, rounded towards the past.
int64_t UnixSeconds(WallTime t);
// Milliseconds since the Unix epoch.
int64_t UnixMillis(WallTime t);
// Whole seconds and milliseconds of a monotonic reading, rounded towards
// the past.
int64_t SteadySeconds(SteadyTime t);
int64_t SteadyMillis(SteadyTime t);

// Every sleep, ticker and clock read of the service goes through a Clock, so
// tests can run hour-long waits in milliseconds.
//
// A clock has two readings. The wall clock (Now) is for times that are shown
// or stored: log lines, the status line, row time stamps. It is stepped by
// NTP, often by years on a robot that boots without a battery-backed clock.
// The monotonic reading (Steady) never steps; every elapsed interval (a
// bound, a back-off, a pause, liveness) is measured on it, and every sleep
// lasts its length on it.
// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Now() = 0;
  int64_t NowUnix() { return UnixSeconds(Now()); }
  virtual SteadyTime Steady() = 0;

  // Waits until "d" has passed on the monotonic reading, or "stop" is
  // requested. Returns true when the full time passed, false when it was cut
  // short by "stop".
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
  bool SleepFor(Duration d) { return SleepFor(d, std::stop_token()); }
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  WallTime Now() override;
  SteadyTime Steady() override;
  bool SleepFor(Duration d, std::stop_token stop) override;
  using Clock::SleepFor;

  // The process-wide instance.
  static SystemClock& Get();
};

// A clock that only moves when a test moves it. Advance moves both readings,
// as time passing does; StepWall moves the wall clock alone, as NTP does.
// The monotonic reading starts at the same count as the wall clock, so the
// two agree until the wall clock is stepped. Sleepers wake when the
// monotonic time they wait for has been reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));

  WallTime Now() override EXCLUDES(mu_);
  SteadyTime Steady() override EXCLUDES(mu_);
  bool SleepFor(Duration d, std::stop_token stop) override EXCLUDES(mu_);
  using Clock::SleepFor;

  void Advance(Duration d) EXCLUDES(mu_);
  // Steps the wall clock by "d", forwards or back; monotonic time stands
  // still and no sleeper wakes.
  void StepWall(Duration d) EXCLUDES(mu_);

  // Blocks until at least "n" threads sleep on this clock with a deadline
  // still in the future. A sleeper woken by Advance or by its stop counts
  // again only once it sleeps anew, so this also waits for woken threads
  // to settle.
  void WaitForSleepers(int n) EXCLUDES(mu_);
  // The same, giving up after "limit" of real time: false then. For a test
  // whose fault would leave fewer sleepers.
  [[nodiscard]] bool WaitForSleepers(int n, std::chrono::milliseconds limit) EXCLUDES(mu_);
  int sleepers() EXCLUDES(mu_);

 private:
  int CountPendingLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any cv_;  // signalled on every change below
  WallTime now_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_);
  // Of current sleepers, with their stops.
  struct Earlier {
    bool operator()(const std::pair<SteadyTime, std::stop_token>& a,
                    const std::pair<SteadyTime, std::stop_token>& b) const {
      return a.first < b.first;
    }
  };
  std::multiset<std::pair<SteadyTime, std::stop_token>, Earlier> deadlines_ GUARDED_BY(mu_);
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_CLOCK_H_
