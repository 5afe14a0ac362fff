#include "common/liveness.h"

namespace robotsync {
namespace {

thread_local Liveness* t_current = nullptr;

}  // namespace

Liveness::Liveness(Clock& clock) : clock_(clock), last_ms_(UnixMillis(clock.Now())) {}

void Liveness::Checkpoint() { last_ms_.store(UnixMillis(clock_.Now())); }

bool Liveness::AliveWithin(Duration interval) const {
  if (waits_.load() > 0) return true;
  return UnixMillis(clock_.Now()) - last_ms_.load() < interval.count();
}

Liveness* Liveness::Current() { return t_current; }
void Liveness::SetCurrent(Liveness* l) { t_current = l; }

}  // namespace robotsync
