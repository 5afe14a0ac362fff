#include "link/rate_pacer.h"

#include <algorithm>
#include <cmath>

namespace robotsync {

Duration RatePacer::Debit(int64_t bytes, int64_t rate) {
  const SteadyTime now = clock_.Steady();
  if (rate <= 0) {
    rate_ = 0;
    started_ = false;
    return Duration::zero();
  }
  const double burst = static_cast<double>(rate) / kBurstParts;
  if (!started_ || rate != rate_) {
    // A new cap starts with what the old one left, at most its own burst.
    tokens_ = started_ ? std::min(tokens_, burst) : burst;
    rate_ = rate;
    started_ = true;
  } else {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(rate));
  }
  last_ = now;
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return Duration::zero();
  return Duration(static_cast<int64_t>(std::ceil(-tokens_ * 1000.0 / static_cast<double>(rate))));
}

int64_t RatePacer::PieceSize(int64_t lowest_rate) {
  // libcurl's receive buffer: at least 1 KiB; its default and our most,
  // 16 KiB.
  constexpr int64_t kLeast = 1024, kMost = 16 * 1024;
  if (lowest_rate <= 0) return kMost;
  return std::clamp<int64_t>(lowest_rate / kBurstParts, kLeast, kMost);
}

}  // namespace robotsync
