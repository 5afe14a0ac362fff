#include "common/stall_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

namespace robotsync {
namespace {

using std::chrono::seconds;

TEST(StallWatchdogTest, FiresOnceAfterTheLimitWithoutTouch) {
  ManualClock clock;
  std::atomic<int> calls{0};
  StallWatchdog dog(clock, seconds(60), [&] { ++calls; });
  clock.WaitForSleepers(1);
  clock.Advance(seconds(59));
  clock.WaitForSleepers(1);
  EXPECT_FALSE(dog.fired());

  dog.Touch();  // at 59 s: the limit now ends at 119 s
  clock.Advance(seconds(2));
  clock.WaitForSleepers(1);
  EXPECT_FALSE(dog.fired()) << "a touch restarts the limit";
  clock.Advance(seconds(58));
  // fired() turns true just before the call, so wait for the call itself.
  while (calls.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(dog.fired());
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(seconds(600));
  EXPECT_EQ(calls.load(), 1);
}

TEST(StallWatchdogTest, DestructionStopsTheWatchWithoutFiring) {
  ManualClock clock;
  std::atomic<int> calls{0};
  {
    StallWatchdog dog(clock, seconds(60), [&] { ++calls; });
    clock.WaitForSleepers(1);
  }
  clock.Advance(seconds(120));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(clock.sleepers(), 0);
}

}  // namespace
}  // namespace robotsync
