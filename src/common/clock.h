#ifndef ROBOT_SYNC_COMMON_CLOCK_H_
#define ROBOT_SYNC_COMMON_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace robotsync {

using Duration = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;

// Whole Unix seconds of a wall-clock time, rounded towards the past.
int64_t UnixSeconds(WallTime t);
// Milliseconds since the Unix epoch.
int64_t UnixMillis(WallTime t);

// Every sleep, ticker and wall-clock read of the service goes through a
// Clock, so tests can run hour-long waits in milliseconds.
// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime Now() = 0;
  int64_t NowUnix() { return UnixSeconds(Now()); }

  // Waits until "d" has passed or "stop" is requested. Returns true when the
  // full time passed, false when it was cut short by "stop".
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
  bool SleepFor(Duration d) { return SleepFor(d, std::stop_token()); }
};

// The real wall clock.
class SystemClock final : public Clock {
 public:
  WallTime Now() override;
  bool SleepFor(Duration d, std::stop_token stop) override;
  using Clock::SleepFor;

  // The process-wide instance.
  static SystemClock& Get();
};

// A clock that only moves when a test advances it. Sleepers wake when the
// time they wait for has been reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));

  WallTime Now() override;
  bool SleepFor(Duration d, std::stop_token stop) override;
  using Clock::SleepFor;

  void Advance(Duration d);
  void Set(WallTime t);

  // Blocks until at least "n" threads sleep on this clock with a deadline
  // still in the future. A sleeper woken by Advance counts again only once
  // it sleeps anew, so this also waits for woken threads to settle.
  void WaitForSleepers(int n);
  int sleepers();

 private:
  int CountPendingLocked() const;

  std::mutex mu_;
  std::condition_variable_any cv_;     // signalled on every change below
  WallTime now_;                       // guarded by mu_
  std::multiset<WallTime> deadlines_;  // of current sleepers; guarded by mu_
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_CLOCK_H_
