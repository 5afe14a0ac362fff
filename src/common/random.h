#ifndef ROBOT_SYNC_COMMON_RANDOM_H_
#define ROBOT_SYNC_COMMON_RANDOM_H_

#include <functional>

namespace robotsync {

// Returns a number in [0, 1]: the random share of one jittered wait. A
// seam, so that a test chooses the share.
using RandomSource = std::function<double()>;

// Uniform numbers from a generator seeded, through a generator of the
// calling thread's own, by the system's random device, so that robots
// started together draw apart. Not thread-safe: one per user.
RandomSource SeededRandom();

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_RANDOM_H_
