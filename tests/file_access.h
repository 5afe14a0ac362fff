#ifndef ROBOT_SYNC_TESTS_FILE_ACCESS_H_
#define ROBOT_SYNC_TESTS_FILE_ACCESS_H_

// Test only: file permissions as a user without privileges meets them.

#include <functional>

namespace robotsync::testing {

// Runs "f" on a thread of its own whose capabilities to pass file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) are
// dropped, so that a test run as root meets a read-only directory as any
// other user would. Capabilities are per thread: the caller's stay.
void RunWithoutFileOverride(const std::function<void()>& f);

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_FILE_ACCESS_H_
