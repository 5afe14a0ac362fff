#ifndef ROBOT_SYNC_COMMON_TIMETABLE_H_
#define ROBOT_SYNC_COMMON_TIMETABLE_H_

#include <functional>
#include <stop_token>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"

namespace robotsync {

// Periodic duties that share one thread: each runs once a period of a
// clock's monotonic time, the first a period after it was added, on the
// thread that calls Run; one added with the period of a duty already there
// runs with that one instead, at its next time (within a period), so that
// the thread wakes once for both. A duty that comes due while another runs waits for
// it; periods missed meanwhile collapse into one run at once, and the
// schedule goes on from the period that was due, so a duty keeps its pace
// whatever the wall clock does. Duties must return quickly and never wait
// for another thread. Thread-safe: a duty may be added while Run waits.
class Timetable {
 public:
  // The longest wait of Run between two looks at its duties.
  static constexpr Duration kIdleWait{std::chrono::hours(1)};

  // "clock" must outlive the timetable.
  explicit Timetable(Clock& clock) : clock_(clock) {}
  Timetable(const Timetable&) = delete;
  Timetable& operator=(const Timetable&) = delete;

  // "period" must be positive.
  void Add(Duration period, std::function<void()> duty) EXCLUDES(mu_);

  // Runs the duties as they come due until "stop" is requested.
  void Run(std::stop_token stop) EXCLUDES(mu_);

 private:
  struct Entry {
    Duration period;
    std::function<void()> duty;
    SteadyTime due;
  };

  // The duties due at "now", their next time set; the earliest time still
  // to come in "next" (unset: none).
  std::vector<std::function<void()>> TakeDue(SteadyTime now, SteadyTime* next) EXCLUDES(mu_);

  Clock& clock_;
  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::stop_source wake_ GUARDED_BY(mu_);  // ends Run's current wait
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_TIMETABLE_H_
