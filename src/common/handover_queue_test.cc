#include "common/handover_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A stop requested while a put or a take waits ends that wait: the put's
// item is withdrawn, and the take comes back empty.
TEST(HandoverQueueTest, StopEndsWaitingPutAndTake) {
  HandoverQueue<int> q;
  std::stop_source stop_put;
  std::thread giver([&] { EXPECT_FALSE(q.Put(1, stop_put.get_token())); });
  // Each stop comes once its call is seen waiting: the put once its item
  // is offered, the take once it is counted.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!q.Offered() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_TRUE(q.Offered()) << "the put did not offer its item";
  stop_put.request_stop();
  giver.join();
  EXPECT_FALSE(q.Offered()) << "the withdrawn item is still offered";

  std::stop_source stop_take;
  std::thread taker([&] { EXPECT_FALSE(q.Take(stop_take.get_token()).has_value()); });
  while (q.Takers() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(q.Takers(), 1u) << "the take did not wait";
  stop_take.request_stop();
  taker.join();
}

}  // namespace
}  // namespace robotsync
