#include "common/handover_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace robotsync {
namespace {

TEST(HandoverQueueTest, PutReturnsOnlyAfterTheItemIsTaken) {
  HandoverQueue<int> q;
  std::atomic<bool> put_done{false};
  std::thread giver([&] {
    q.Put(42);
    put_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put_done) << "a put must wait for a taker";
  EXPECT_EQ(q.Take(), 42);
  giver.join();
  EXPECT_TRUE(put_done);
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
