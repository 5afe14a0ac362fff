#include "common/timetable.h"

#include <algorithm>

namespace robotsync {

void Timetable::Add(Duration period, std::function<void()> duty) {
  MutexLock lock(mu_);
  SteadyTime due = clock_.Steady() + period;
  // A duty of a period that another has already runs with it, in the same
  // wake: an idle robot's thread wakes once a period, not once a duty.
  for (const Entry& e : entries_) {
    if (e.period == period) {
      due = e.due;
      break;
    }
  }
  entries_.push_back({period, std::move(duty), due});
  wake_.request_stop();
}

std::vector<std::function<void()>> Timetable::TakeDue(SteadyTime now, SteadyTime* next) {
  std::vector<std::function<void()>> due;
  MutexLock lock(mu_);
  *next = SteadyTime::max();
  for (Entry& e : entries_) {
    if (e.due <= now) {
      due.push_back(e.duty);
      e.due += e.period;
      if (e.due <= now) e.due = now + e.period;
    }
    if (e.due < *next) *next = e.due;
  }
  wake_ = std::stop_source();
  return due;
}

void Timetable::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    SteadyTime next;
    for (const auto& duty : TakeDue(clock_.Steady(), &next)) duty();
    std::stop_source wake;
    {
      MutexLock lock(mu_);
      wake = wake_;
    }
    const std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
    const SteadyTime now = clock_.Steady();
    if (next <= now) continue;
    // Without a duty, the wait lasts until one is added (looking again
    // after an idle period at most).
    const Duration wait = next == SteadyTime::max() ? kIdleWait
                                                    : std::chrono::ceil<Duration>(next - now);
    clock_.SleepFor(std::min(wait, kIdleWait), wake.get_token());
  }
}

}  // namespace robotsync
