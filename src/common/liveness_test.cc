#include "common/liveness.h"

#include <gtest/gtest.h>

#include <thread>

namespace robotsync {
namespace {

using std::chrono::seconds;

TEST(LivenessTest, CheckpointsAndNormalWaitsKeepAThreadAlive) {
  ManualClock clock;
  Liveness life(clock);
  EXPECT_TRUE(life.AliveWithin(seconds(60)));
  clock.Advance(seconds(61));
  EXPECT_FALSE(life.AliveWithin(seconds(60))) << "no checkpoint for longer than the interval";
  life.Checkpoint();
  EXPECT_TRUE(life.AliveWithin(seconds(60)));
  {
    Liveness::Wait waiting(&life);
    clock.Advance(seconds(3600));
    EXPECT_TRUE(life.AliveWithin(seconds(60))) << "a normal wait counts as alive";
  }
  EXPECT_TRUE(life.AliveWithin(seconds(60))) << "the end of a wait is a checkpoint";
  clock.Advance(seconds(61));
  EXPECT_FALSE(life.AliveWithin(seconds(60)));
}

// A wedged thread must stop the watchdog's pings whichever way NTP steps
// the wall clock, and a step alone must not make a live thread look wedged.
TEST(LivenessTest, WallClockStepsChangeNothing) {
  for (const auto step : {std::chrono::hours(-24), std::chrono::hours(24)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    Liveness life(clock);
    clock.Advance(seconds(30));
    clock.StepWall(step);
    EXPECT_TRUE(life.AliveWithin(seconds(60))) << "30 s since the last checkpoint";
    clock.Advance(seconds(31));
    EXPECT_FALSE(life.AliveWithin(seconds(60))) << "61 s since the last checkpoint";
    life.Checkpoint();
    clock.StepWall(-step);
    EXPECT_TRUE(life.AliveWithin(seconds(60)));
  }
}

TEST(LivenessTest, CurrentIsPerThread) {
  ManualClock clock;
  Liveness life(clock);
  Liveness::SetCurrent(&life);
  EXPECT_EQ(Liveness::Current(), &life);
  std::thread([] { EXPECT_EQ(Liveness::Current(), nullptr); }).join();
  clock.Advance(seconds(61));
  CheckpointHere();
  EXPECT_TRUE(life.AliveWithin(seconds(60)));
  Liveness::SetCurrent(nullptr);
  { auto waiting = NormalWaitHere(); }  // without a liveness: nothing to do
}

}  // namespace
}  // namespace robotsync
