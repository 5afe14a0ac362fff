#include "link/bandwidth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace robotsync {
namespace {

using ::testing::HasSubstr;

constexpr int64_t K = 1024;
constexpr int64_t M = 1024 * K;

TEST(ParseRateTest, FormsAndRefusals) {
  struct Case {
    const char* text;
    int64_t want;        // -1: refused
    const char* error;   // part of the refusal
  };
  const Case cases[] = {
      {"512", 512 * K, ""},  // a bare number is KiB/s
      {"2048b", 2048, ""},
      {"64k", 64 * K, ""},   {"10M", 10 * M, ""},    {"1.5G", 3 * 512 * M, ""},
      {"0.5M", 512 * K, ""}, {"off", 0, ""},         {"OFF", 0, ""},
      {"666:333", 333 * K, ""},  // upload:download, the download side
      {"off:1M", M, ""},     {"1M:off", 0, ""},
      {"0", -1, "write off"}, {"0K", -1, "write off"}, {"512B", -1, "least cap"},
      {"100b", -1, "least cap"}, {"", -1, "not a rate"}, {"10X", -1, "not a rate"},
      {"10MB", -1, "not a rate"}, {"-1M", -1, "not a rate"}, {"1.M", -1, "not a rate"},
      {".5M", -1, "not a rate"}, {"1M:2M:3M", -1, "more than one"}, {"bad:1M", -1, "not a rate"},
      {"99999999999999G", -1, "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> r = ParseRate(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(r.ok());
      EXPECT_THAT(r.error.text(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value, c.want);
  }
}

// A local time: day of the week (0 Sunday, as struct tm has it), hour, minute.
std::tm At(int wday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

constexpr int kSun = 0, kMon = 1, kThu = 4, kFri = 5, kSat = 6;

TEST(BandwidthScheduleTest, TheSlotInForce) {
  struct Case {
    const char* timetable;
    std::tm at;
    int64_t want;
  };
  const char* daily = "08:00,512k 12:00,10M 13:00,512k 18:00,30M 23:00,off";
  const char* weekly = "Mon-00:00,512 Fri-23:59,10M Sat-10:00,1M Sun-20:00,off";
  const Case cases[] = {
      {daily, At(kThu, 7, 59), 0},          // before the first slot: the last (off) still holds
      {daily, At(kThu, 0, 0), 0},           // midnight: past the last slot of the day before
      {daily, At(kThu, 8, 0), 512 * K},     // a slot holds from its first minute
      {daily, At(kThu, 12, 59), 10 * M},
      {daily, At(kThu, 13, 0), 512 * K},
      {daily, At(kThu, 22, 59), 30 * M},
      {daily, At(kThu, 23, 0), 0},
      {daily, At(kSun, 12, 30), 10 * M},    // every day alike
      {weekly, At(kMon, 0, 0), 512 * K},
      {weekly, At(kThu, 12, 0), 512 * K},   // Monday's slot holds until Friday 23:59
      {weekly, At(kFri, 23, 58), 512 * K},
      {weekly, At(kFri, 23, 59), 10 * M},
      {weekly, At(kSat, 9, 59), 10 * M},    // past midnight into Saturday
      {weekly, At(kSat, 10, 0), 1 * M},
      {weekly, At(kSun, 19, 59), 1 * M},
      {weekly, At(kSun, 20, 0), 0},         // off until the week wraps to Monday
      {weekly, At(kSun, 23, 59), 0},
      {"Sat-10:00,1M Wed-06:00,2M", At(kMon, 9, 0), 1 * M},  // slots in any order; the week wraps
      {"10M", At(kThu, 3, 0), 10 * M},      // a rate alone holds at every hour
      {"off", At(kThu, 3, 0), 0},
      {"mon-09:00,1M;sun-09:00,2M", At(kMon, 9, 0), 1 * M},  // ";" between slots, days in any case
      {"", At(kThu, 3, 0), 0},              // no timetable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.timetable << " at day " << c.at.tm_wday << " "
                                      << c.at.tm_hour << ":" << c.at.tm_min);
    const Result<BandwidthSchedule> s = BandwidthSchedule::Parse(c.timetable);
    ASSERT_TRUE(s.ok()) << s.error.text();
    EXPECT_EQ(s.value.RateAt(c.at), c.want);
  }
}

TEST(BandwidthScheduleTest, ARefusedTimetableNamesItsSlot) {
  struct Case {
    const char* timetable;
    const char* error;
  };
  const Case cases[] = {
      {"08:00,512k 12:00,10X", "slot 2 of 2: the rate is not a rate"},
      {"08:00,512k Mon-12:00,1M", "slot 2 of 2: daily and weekly slots together"},
      {"Mon-12:00,1M 08:00,512k 09:00,1M", "slot 2 of 3: daily and weekly slots together"},
      {"10M 08:00,512k", "slot 1 of 2: a rate without a time"},
      {"08:00,512k 10M", "slot 2 of 2: a rate without a time"},
      {"24:00,1M", "slot 1 of 1: the time is not HH:MM"},
      {"10:60,1M", "the time is not HH:MM"},
      {"1020,1M", "the time is not HH:MM"},
      {"10:2,1M", "the time is not HH:MM"},
      {"Mun-10:20,1M", "the day is not one of"},
      {"08:00,1M 8:00,2M", "slot 2 of 2: another slot starts at the same time"},
      {"08:00,0", "write off for none"},
      {"bad", "slot 1 of 1: the rate is not a rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timetable);
    const Result<BandwidthSchedule> s = BandwidthSchedule::Parse(c.timetable);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.error.text(), HasSubstr(c.error));
    // The timetable may sit in a file that holds a secret: no slot's text
    // comes back.
    std::istringstream slots(c.timetable);
    for (std::string slot; slots >> slot;) EXPECT_THAT(s.error.text(), ::testing::Not(HasSubstr(slot)));
  }
}

TEST(BandwidthScheduleTest, TheLowestCapIgnoresOff) {
  EXPECT_EQ(BandwidthSchedule::Parse("08:00,512k 12:00,off 18:00,64k").value.LowestCap(), 64 * K);
  EXPECT_EQ(BandwidthSchedule::Parse("off").value.LowestCap(), 0);
  EXPECT_EQ(BandwidthSchedule().LowestCap(), 0);
}

}  // namespace
}  // namespace robotsync
