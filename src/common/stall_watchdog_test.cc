#include "common/stall_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace robotsync {
namespace {

using std::chrono::seconds;

// Whether "n" calls happened within ten seconds of real time.
bool WaitForCalls(const std::atomic<int>& calls, int n) {
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (calls.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(StallWatchdogTest, FiresOnceAfterTheLimitWithoutSignOfLife) {
  ManualClock clock;
  std::atomic<int> calls{0};
  std::atomic<bool> watch_ended{false};
  LastActivity activity(clock.Steady());
  StallWatchdog dog(clock, {seconds(60)}, activity, [&] {
    ++calls;
    // Marks the end of the watch's thread, whenever it comes.
    struct AtThreadExit {
      std::atomic<bool>* flag;
      ~AtThreadExit() { *flag = true; }
    };
    thread_local AtThreadExit at_exit{&watch_ended};
  });
  // The watch has settled: its thread has ended, or sleeps on the clock.
  const auto settled = [&] {
    const auto end = std::chrono::steady_clock::now() + seconds(10);
    while (!watch_ended && clock.sleepers() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  };
  clock.WaitForSleepers(1);
  clock.Advance(seconds(59));
  clock.WaitForSleepers(1);
  EXPECT_FALSE(dog.fired());

  activity.Set(clock.Steady());  // at 59 s: the limit now ends at 119 s
  clock.Advance(seconds(2));
  clock.WaitForSleepers(1);
  EXPECT_FALSE(dog.fired()) << "a touch restarts the limit";
  clock.Advance(seconds(58));
  // fired() turns true just before the call, so wait for the call itself.
  ASSERT_TRUE(WaitForCalls(calls, 1));
  EXPECT_TRUE(dog.fired());
  ASSERT_TRUE(settled());
  // Ten more limits of silence: a watch that went on would wake, call
  // again and sleep anew before it settles.
  clock.Advance(seconds(600));
  ASSERT_TRUE(settled());
  EXPECT_EQ(calls.load(), 1);
}

// The limit is monotonic time: a wall clock stepped back a day must not
// hold a silent call for a day, nor one stepped forward cancel it at once.
TEST(StallWatchdogTest, WallClockStepsDoNotMoveTheLimit) {
  for (const auto step : {std::chrono::hours(-24), std::chrono::hours(24)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    std::atomic<int> calls{0};
    LastActivity activity(clock.Steady());
    StallWatchdog dog(clock, {seconds(60)}, activity, [&] { ++calls; });
    clock.WaitForSleepers(1);
    clock.Advance(seconds(10));
    activity.Set(clock.Steady());
    clock.StepWall(step);
    clock.WaitForSleepers(1);
    clock.Advance(seconds(59));
    ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10))) << "cancelled before 60 s";
    EXPECT_EQ(calls.load(), 0);
    clock.Advance(seconds(1));
    EXPECT_TRUE(WaitForCalls(calls, 1)) << "not cancelled at 60 s";
  }
}

TEST(StallWatchdogTest, DestructionStopsTheWatchWithoutFiring) {
  ManualClock clock;
  std::atomic<int> calls{0};
  {
    const LastActivity activity(clock.Steady());
    StallWatchdog dog(clock, {seconds(60)}, activity, [&] { ++calls; });
    clock.WaitForSleepers(1);
  }
  clock.Advance(seconds(120));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(clock.sleepers(), 0);
}

}  // namespace
}  // namespace robotsync
