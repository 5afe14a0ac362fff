/*
 * Judges a thread alive from its open waits and its last checkpoint.
 */
#include "common/liveness.h"

namespace robotsync {
namespace {

thread_local Liveness* t_current = nullptr;

}  // namespace

Liveness::Liveness(Clock& clock) : clock_(clock), last_ms_(SteadyMillis(clock.Steady())) {}

void Liveness::Checkpoint() { last_ms_.store(SteadyMillis(clock_.Steady())); }

bool Liveness::AliveWithin(Duration interval) const {
  // Read before last_ms_: an ending Wait stores its checkpoint first, then lowers the count.
  if (waits_.load() > 0) return true;
  return SteadyMillis(clock_.Steady()) - last_ms_.load() < interval.count();
}

Liveness* Liveness::Current() { return t_current; }
void Liveness::SetCurrent(Liveness* l) { t_current = l; }

}  // namespace robotsync
