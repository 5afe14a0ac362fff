#ifndef ROBOT_SYNC_TESTS_BUSIEST_SECOND_H_
#define ROBOT_SYNC_TESTS_BUSIEST_SECOND_H_

// Test and bench only: how close a paced body came to its cap.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace robotsync::testing {

// The most bytes that arrived within one second starting at a piece that
// arrived in [from, to), counting only pieces before "to". "pieces" holds
// (arrival, bytes) in the order they arrived, on a monotonic clock.
template <typename Time>
int64_t BusiestSecond(const std::vector<std::pair<Time, int64_t>>& pieces, Time from, Time to) {
  int64_t most = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].first < from || pieces[i].first >= to) continue;
    const Time end = std::min<Time>(pieces[i].first + std::chrono::seconds(1), to);
    int64_t sum = 0;
    for (size_t j = i; j < pieces.size() && pieces[j].first < end; ++j) sum += pieces[j].second;
    most = std::max(most, sum);
  }
  return most;
}

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_BUSIEST_SECOND_H_
