#ifndef ROBOT_SYNC_LINK_RATE_PACER_H_
#define ROBOT_SYNC_LINK_RATE_PACER_H_

#include <cstdint>

#include "common/clock.h"

namespace robotsync {

// Paces a body to a cap that may change from one piece to the next: a
// token bucket on the monotonic clock that holds at most a fortieth of a
// second's worth, so that after a wait or a stall the body does not burst
// (libcurl's own cap is an average over the transfer, and after a pause
// catches up at full speed). With pieces of at most a fortieth of the cap,
// no second carries more than 1.05 times the cap.
//
// One download's own; not thread-safe.
class RatePacer {
 public:
  // The share of a second the bucket holds.
  static constexpr int kBurstParts = 40;

  // "clock" must outlive the pacer.
  explicit RatePacer(Clock& clock) : clock_(clock) {}

  // "bytes" arrived under a cap of "rate" bytes a second (0: none): how
  // long to wait before the next piece is read.
  Duration Debit(int64_t bytes, int64_t rate);

  // The largest piece to read at once under caps of at least "lowest_rate"
  // (0: none), within libcurl's bounds for its receive buffer.
  static int64_t PieceSize(int64_t lowest_rate);

 private:
  Clock& clock_;
  int64_t rate_ = 0;
  double tokens_ = 0;  // bytes that may come now; below zero, owed time
  SteadyTime last_{};
  bool started_ = false;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_LINK_RATE_PACER_H_
