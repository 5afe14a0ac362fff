#include "pull/listing_pull.h"

namespace robotsync {
namespace {

// How long the stream waits for an element while no record waits to be
// written. Bounded only so that every wait is: the call's stall limit ends
// a silent listing long before.
constexpr Duration kIdleWait = std::chrono::minutes(10);

}  // namespace

void GroupBounds::Added(size_t payload_bytes) {
  if (elements_++ == 0) first_at_ = clock_.Steady();
  bytes_ += payload_bytes;
}

bool GroupBounds::Full() const {
  return elements_ >= kGroupRecords || bytes_ >= kGroupBytes || TimeLeft() == Duration::zero();
}

Duration GroupBounds::TimeLeft() const {
  if (elements_ == 0) return kIdleWait;
  const auto waited = clock_.Steady() - first_at_;
  // Rounded up, so a remainder finer than Duration does not become zero and make Full report the
  // group too early.
  return waited >= kGroupWait ? Duration::zero() : std::chrono::ceil<Duration>(kGroupWait - waited);
}

}  // namespace robotsync
