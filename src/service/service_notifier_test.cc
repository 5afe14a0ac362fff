#include "service/service_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace robotsync {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The status line read at a glance: whole dates with their zone, the next
// try of a failing sync, the cause kept whole up to its bound.
class ServiceNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CET-1", 1);  // a zone of its own, with no daylight saving
    ::tzset();
    notifier_.Ready();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  ManualClock clock_{WallTime(std::chrono::seconds(1797422400))};  // 2026-12-16T12:00:00Z
  Liveness engine_{clock_};
  Liveness watch_{clock_};
  ServiceNotifier notifier_{clock_, engine_, watch_};
};

TEST_F(ServiceNotifierTest, DatesAreWholeWithTheirZoneAndAFailingSyncNamesItsNextTry) {
  notifier_.WatchConnected();
  clock_.Advance(std::chrono::seconds(60));
  notifier_.GlobalSyncDone(Error(ErrorKind::kConnection, "no answer"));
  notifier_.NextTryIn(std::chrono::milliseconds(89500));
  EXPECT_EQ(notifier_.StatusLine(),
            "watch connected since 2026-12-16T13:00:00+0100; last full sync never, failing "
            "since 2026-12-16T13:01:00+0100, next try 2026-12-16T13:02:30+0100; queue 0; last "
            "error: no answer");
  clock_.Advance(std::chrono::seconds(90));
  notifier_.GlobalSyncDone(Error::Ok());
  const std::string line = notifier_.StatusLine();
  EXPECT_THAT(line, HasSubstr("; last full sync 2026-12-16T13:02:30+0100; queue 0"));
  EXPECT_THAT(line, Not(HasSubstr("next try")));
}

TEST_F(ServiceNotifierTest, TheCauseIsKeptWholeUpToItsBoundThenCutAtAWord) {
  struct Case {
    const char* name;
    std::string cause;
    std::string shown;  // what the line ends with
  };
  const std::string words = [] {
    std::string s;
    while (s.size() < 600) s += "word" + std::to_string(s.size()) + " ";
    return s;
  }();
  const std::string cut_at = words.substr(0, words.rfind(' ', 400));
  const Case cases[] = {
      {"a cause that fits, as it is", "RequestError: send request failed: Failed to connect to "
                                      "storage.robot:9000 after 3 ms: Couldn't connect to server",
       "; last error: RequestError: send request failed: Failed to connect to storage.robot:9000 "
       "after 3 ms: Couldn't connect to server"},
      {"line breaks become spaces", "first\nsecond", "; last error: first second"},
      {"a long cause, cut at a word", words, "; last error: " + cut_at + " [...; whole in the journal]"},
      {"one long word, cut where the room ends", std::string(500, 'x'),
       "; last error: " + std::string(400, 'x') + " [...; whole in the journal]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_.PullFailed(Error(c.cause));
    EXPECT_THAT(notifier_.StatusLine(), EndsWith(c.shown));
  }
}

}  // namespace
}  // namespace robotsync
