#include "common/handover_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace robotsync {
namespace {

TEST(HandoverQueueTest, PutReturnsOnlyAfterTheItemIsTaken) {
  HandoverQueue<int> q;
  // Without a taker, a put that may not wait withdraws its item and says so.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(q.Put(41, stopped.get_token()));
  EXPECT_FALSE(q.Offered()) << "the withdrawn item is still offered";
  std::thread giver([&] { EXPECT_TRUE(q.Put(42)); });
  EXPECT_EQ(q.Take(), 42);
  giver.join();
}

TEST(HandoverQueueTest, ManyGiversEachItemTakenOnce) {
  HandoverQueue<int> q;
  constexpr int kGivers = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> givers;
  for (int g = 0; g < kGivers; ++g) {
    givers.emplace_back([&, g] {
      for (int i = 0; i < kEach; ++i) q.Put(g * kEach + i);
    });
  }
  std::vector<int> seen(kGivers * kEach, 0);
  for (int i = 0; i < kGivers * kEach; ++i) ++seen[*q.Take()];
  for (auto& t : givers) t.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace robotsync
