#ifndef ROBOT_SYNC_TESTS_EVENTUALLY_H_
#define ROBOT_SYNC_TESTS_EVENTUALLY_H_

// Test only: the one way a test waits for something another thread or
// process makes happen.

#include <algorithm>
#include <chrono>
#include <thread>

namespace robotsync::testing {

// Waits, on the monotonic clock, up to "limit" for "fact" to hold. Looks
// again after 1 ms, then less and less often, at least every 50 ms, so that
// a quick fact is seen at once and a costly one (a query, a file) is not
// asked in a busy loop.
template <typename Fact>
bool Eventually(Fact fact, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!fact()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_EVENTUALLY_H_
