#include "common/timetable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace robotsync {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A timetable running on its own thread over a manual clock; Step advances
// the clock and returns once the run has settled in its next wait.
class TimetableTest : public ::testing::Test {
 protected:
  TimetableTest() : thread_([this](std::stop_token stop) { table_.Run(stop); }) {
    clock_.WaitForSleepers(1);
  }

  void Step(Duration d) {
    clock_.Advance(d);
    clock_.WaitForSleepers(1);
  }

  // Adds a duty that counts its runs.
  std::atomic<int>& Counted(Duration period) {
    std::atomic<int>& runs = counts_[added_++];
    table_.Add(period, [&runs] { ++runs; });
    clock_.WaitForSleepers(1);
    return runs;
  }

  ManualClock clock_;
  Timetable table_{clock_};
  std::atomic<int> counts_[4] = {};
  int added_ = 0;
  std::jthread thread_;  // last: stops and joins first
};

TEST_F(TimetableTest, EachDutyKeepsItsOwnPeriod) {
  std::atomic<int>& minute = Counted(seconds(60));
  std::atomic<int>& hour = Counted(hours(1));
  for (int m = 1; m <= 120; ++m) {
    Step(seconds(60));
    ASSERT_EQ(minute.load(), m);
    ASSERT_EQ(hour.load(), m / 60) << "minute " << m;
  }
}

// Duties of one period added apart run in one wake, at the first one's
// time: an idle thread wakes once a period, not once a duty.
TEST_F(TimetableTest, DutiesOfOnePeriodShareTheirWake) {
  std::atomic<int>& first = Counted(seconds(60));
  Step(seconds(20));
  std::atomic<int>& second = Counted(seconds(60));
  Step(seconds(39));
  EXPECT_EQ(first.load() + second.load(), 0);
  Step(seconds(1));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1) << "the second duty woke the thread at a time of its own";
  Step(seconds(60));
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 2);
}

// The periods are monotonic time: a wall clock stepped back or forward a
// day neither holds an hourly duty for a day nor runs it at once.
TEST_F(TimetableTest, WallClockStepsDoNotMoveTheSchedule) {
  std::atomic<int>& hour = Counted(hours(1));
  int want = 0;
  for (const auto step : {hours(-24), hours(24)}) {
    SCOPED_TRACE(step.count());
    clock_.StepWall(step);
    Step(seconds(3599));
    EXPECT_EQ(hour.load(), want);
    Step(seconds(1));
    EXPECT_EQ(hour.load(), ++want);
  }
}

// A duty added while the run waits with nothing to do is due a period after
// it was added, not once the idle wait ends.
TEST_F(TimetableTest, ADutyAddedWhileTheRunWaitsIsDueAPeriodLater) {
  Step(seconds(10));
  std::atomic<int>& runs = Counted(seconds(30));
  Step(seconds(29));
  EXPECT_EQ(runs.load(), 0);
  Step(seconds(1));
  EXPECT_EQ(runs.load(), 1);
}

// Periods that passed while the run could not look collapse into one run,
// and the pace goes on from there.
TEST_F(TimetableTest, MissedPeriodsCollapseIntoOneRun) {
  std::atomic<int>& runs = Counted(seconds(60));
  Step(seconds(60 * 5 + 10));
  EXPECT_EQ(runs.load(), 1);
  Step(seconds(59));
  EXPECT_EQ(runs.load(), 1);
  Step(seconds(1));
  EXPECT_EQ(runs.load(), 2);
}

TEST(TimetableStopTest, AStopEndsTheRunWhileItWaits) {
  ManualClock clock;
  Timetable table(clock);
  table.Add(hours(1), [] {});
  std::stop_source stop;
  std::thread run([&] { table.Run(stop.get_token()); });
  clock.WaitForSleepers(1);
  stop.request_stop();
  run.join();
  EXPECT_EQ(clock.sleepers(), 0);
}

}  // namespace
}  // namespace robotsync
