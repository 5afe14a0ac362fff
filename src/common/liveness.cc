#include "common/liveness.h"

namespace robotsync {
namespace {

int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

thread_local Liveness* t_current = nullptr;

}  // namespace

Liveness::Liveness(Clock& clock) : clock_(clock), last_ms_(Millis(clock.Now())) {}

void Liveness::Checkpoint() { last_ms_.store(Millis(clock_.Now())); }

bool Liveness::AliveWithin(Duration interval) const {
  if (waits_.load() > 0) return true;
  return Millis(clock_.Now()) - last_ms_.load() < interval.count();
}

Liveness* Liveness::Current() { return t_current; }
void Liveness::SetCurrent(Liveness* l) { t_current = l; }

}  // namespace robotsync
