/*
 * Runs ParseDuration over accepted and refused texts, comparing the value of the former and part
 * of the message of the latter.
 */
#include "config/duration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace robotsync {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ParseDurationTest, Forms) {
  struct Case {
    const char* text;
    Duration want;
    const char* error;  // empty: accepted
  };
  // 100d and 101d mark the limit. 1.5h reads 1 and then fails on the dot as a unit. 1h1h breaks
  // the same rule as 30m1h, since units must strictly shrink. 00 is not the literal 0, so it lacks
  // a unit.
  const Case cases[] = {
      {"0", Duration::zero(), ""},
      {"6h", hours(6), ""},
      {"24h", hours(24), ""},
      {"7d", hours(7 * 24), ""},
      {"1h30m", minutes(90), ""},
      {"90s", seconds(90), ""},
      {"1d12h30m15s", hours(36) + minutes(30) + seconds(15), ""},
      {"100d", hours(2400), ""},
      {"", {}, "it is empty"},
      {"6", {}, "a number without its unit"},
      {"6 h", {}, "is no unit"},
      {"6H", {}, "is no unit"},
      {"h", {}, "a whole number must come first"},
      {"-1h", {}, "a whole number must come first"},
      {"1.5h", {}, "is no unit"},
      {"30m1h", {}, "the largest first"},
      {"1h1h", {}, "the largest first"},
      {"101d", {}, "longer than 100 days"},
      {"99999999999999999999d", {}, "a whole number must come first"},
      {"00", {}, "a number without its unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Duration> d = ParseDuration(c.text);
    if (*c.error == '\0') {
      // Stops at a failed parse, so the value is compared only when there is one.
      ASSERT_TRUE(d.ok()) << d.error.text();
      EXPECT_EQ(d.value, c.want);
    } else {
      EXPECT_THAT(d.error.text(), ::testing::HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace robotsync
