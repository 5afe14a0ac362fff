/*
 * Checks the rounding of times and the sleeps of both clocks. The ManualClock tests sleep on a
 * second thread and call WaitForSleepers before they move the time or request a stop, so the
 * outcome does not hang on how threads are scheduled.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace robotsync {
namespace {

using std::chrono::seconds;

TEST(UnixSecondsTest, RoundsTowardsThePast) {
  // Cutting towards zero would pass this first case too; the negative one tells the two roundings
  // apart.
  EXPECT_EQ(UnixSeconds(WallTime(std::chrono::milliseconds(12900))), 12);
  EXPECT_EQ(UnixSeconds(WallTime(std::chrono::milliseconds(-100))), -1);
}

TEST(ManualClockTest, SleeperWakesOnlyWhenItsTimeIsReached) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(seconds(3600)));
    woke = true;
  });
  // Without this wait, Advance could run before the sleeper has set its deadline. The deadline
  // would then lie 3600 s after the advanced time, and the last second below would not wake it.
  clock.WaitForSleepers(1);
  clock.Advance(seconds(3599));
  // The sleeper is still there after a time step short of its deadline.
  clock.WaitForSleepers(1);
  EXPECT_FALSE(woke);
  // The total is now exactly 3600 s; a deadline that is just reached counts as passed.
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
}

// NTP steps the wall clock; the monotonic reading and every sleep ignore it.
TEST(ManualClockTest, AWallStepMovesOnlyTheWallReading) {
  // A day is far longer than the 60 s sleep, so a sleep measured on the wall clock would end at
  // once on the forward step and run far too long on the backward one.
  for (const auto step : {std::chrono::hours(-24), std::chrono::hours(24)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    const WallTime wall = clock.Now();
    const SteadyTime steady = clock.Steady();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
      EXPECT_TRUE(clock.SleepFor(seconds(60)));
      woke = true;
    });
    clock.WaitForSleepers(1);
    clock.StepWall(step);
    EXPECT_EQ(clock.Now(), wall + step);
    EXPECT_EQ(clock.Steady(), steady);
    clock.Advance(seconds(59));
    clock.WaitForSleepers(1);
    EXPECT_FALSE(woke) << "a sleep keeps its length";
    clock.Advance(seconds(1));
    sleeper.join();
    EXPECT_EQ(clock.Now(), wall + step + seconds(60));
    EXPECT_EQ(clock.Steady(), steady + seconds(60));
  }
}

TEST(ManualClockTest, StopRequestCutsSleepShort) {
  ManualClock clock;
  std::stop_source stop;
  std::thread sleeper([&] { EXPECT_FALSE(clock.SleepFor(seconds(60), stop.get_token())); });
  clock.WaitForSleepers(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(SystemClockTest, StopRequestCutsSleepShort) {
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // Would take an hour if the stop request were not seen.
  EXPECT_FALSE(SystemClock::Get().SleepFor(seconds(3600), stop.get_token()));
  stopper.join();
}

TEST(SystemClockTest, ShortSleepRunsToTheEnd) {
  // Read before SleepFor sets its deadline, so the measured time cannot come out below 20 ms.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(SystemClock::Get().SleepFor(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace robotsync
