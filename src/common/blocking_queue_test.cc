#include "common/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace robotsync {
namespace {

TEST(BlockingQueueTest, FifoOrderAndPendingCount) {
  BlockingQueue<int> q(3);
  q.Put(1);
  q.Put(2);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BlockingQueueTest, PutWaitsWhileFullUntilATake) {
  BlockingQueue<int> q(2);
  q.Put(1);
  q.Put(2);
  // A put that may not wait gives up at once: it cannot complete while the
  // queue is full.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(q.Put(3, stopped.get_token()));
  EXPECT_EQ(q.Size(), 2u);
  std::thread producer([&] { EXPECT_TRUE(q.Put(3)); });
  EXPECT_EQ(q.Take(), 1);
  producer.join();
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 3);
}

TEST(BlockingQueueTest, StopEndsWaitingPutAndTake) {
  BlockingQueue<int> q(1);
  std::stop_source stop;
  std::thread taker([&] { EXPECT_FALSE(q.Take(stop.get_token()).has_value()); });
  // The stop comes once the take is seen waiting.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q.Takers() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(q.Takers(), 1u) << "the take did not wait";
  stop.request_stop();
  taker.join();
  q.Put(1);
  EXPECT_FALSE(q.Put(2, stop.get_token()));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BlockingQueueTest, TryPutRefusesWhenFullWithoutWaiting) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Take(), 1);
  EXPECT_TRUE(q.TryPut(4));
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 4);
}

// The put comes only once the take is seen waiting on the empty queue, so
// a take that returned at once would come back empty.
TEST(BlockingQueueTest, TakeWaitsForAPut) {
  BlockingQueue<int> q(1);
  std::optional<int> taken;
  std::thread taker([&] { taken = q.Take(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q.Takers() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(q.Takers(), 1u) << "the take did not wait";
  q.Put(7);
  taker.join();
  EXPECT_EQ(taken, 7);
  EXPECT_EQ(q.Takers(), 0u);
}

}  // namespace
}  // namespace robotsync
