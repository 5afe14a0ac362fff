/*
 * Checks the logger from its settings parser to the lines and journal entries it puts out. Most
 * tests build a private Logger whose console is an in-memory CaptureOutput, log a few entries,
 * then compare whole lines, including the running number at the front. Tests of the journal bind a
 * TestJournalServer first, hand its path to the logger and decode one received payload after
 * another, in the order logged. Two tests put a pipe in place of the console, to cover a reader
 * that stalls and writers that run at once. The wrapper tests use the process-wide logger instead
 * and swap its output for the length of each test.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "log/test_journal_server.h"

namespace robotsync::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class CaptureOutput : public Output {
 public:
  // The return type is spelled out with its namespace because a plain Error in here names the
  // logging wrapper that WrappersRecordTheirCallSite calls.
  robotsync::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return robotsync::Error::Ok();
  }
  // Returns a copy made under the lock, so a test can go through the result while other threads
  // still log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds the two fields from which the logger makes the " file:line" end of a console line. They
// also reach the journal as fields of their own.
std::vector<Field> Loc(const char* file, int line) {
  return {{"CODE_FILE", file}, {"CODE_LINE", std::to_string(line)}};
}

class LoggerTest : public ::testing::Test {
 protected:
  // The journal is off unless a test asks for it, so plain console tests do not depend on a
  // journal on the machine. The logger shares out_ with the fixture, which can therefore read the
  // lines while the logger is still alive.
  std::unique_ptr<Logger> MakeLogger(bool journal = false, std::string socket = "") {
    LoggerOptions options;
    options.journal = journal;
    options.journal_socket = std::move(socket);
    options.output = out_;
    return std::make_unique<Logger>(options);
  }
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
};

TEST(ParseLogSettingsTest, ExactSpellingsOnly) {
  struct Case {
    const char* out;
    const char* journal;
    const char* level;
    bool want_console;
    bool want_journal;
    Level want_level;
  };
  // Matching is exact, in case and in spacing: "false" turns a sink off, while "FALSE", "0", "no"
  // and "false " with its trailing space leave it on. A level that is not recognised, such as
  // "warning" or "DEBUG", falls back to info. A null pointer stands for an unset variable.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, true, Level::kInfo},
      {"false", "false", "debug", false, false, Level::kDebug},
      {"true", "true", "info", true, true, Level::kInfo},
      {"FALSE", "1", "warn", true, true, Level::kWarn},
      {"0", "False", "err", true, true, Level::kError},
      {"", "", "critical", true, true, Level::kFatal},
      {"false ", "no", "warning", true, true, Level::kInfo},
      {nullptr, nullptr, "DEBUG", true, true, Level::kInfo},
      {nullptr, nullptr, "", true, true, Level::kInfo},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message. The null checks are needed because a null char pointer
    // must not be streamed as a string.
    SCOPED_TRACE(::testing::Message() << (c.out ? c.out : "unset") << "/"
                                      << (c.journal ? c.journal : "unset") << "/"
                                      << (c.level ? c.level : "unset"));
    const LogSettings s = ParseLogSettings(c.out, c.journal, c.level);
    EXPECT_EQ(s.console, c.want_console);
    EXPECT_EQ(s.journal, c.want_journal);
    EXPECT_EQ(s.threshold, c.want_level);
  }
}

TEST_F(LoggerTest, LineFormatWithAndWithoutLocation) {
  auto logger = MakeLogger();
  logger->Log(Level::kInfo, "Use config file x.conf", Loc("/src/conf.cc", 42));
  logger->Log(Level::kError, "add to pull list err: event is nil");
  logger->Log(Level::kWarn, "event is unknown", Loc("/src/sync.cc", 7));
  // The line break in the message comes out as a backslash and an n, so the entry still ends in a
  // single real line break.
  logger->Log(Level::kInfo, "two\nlines");
  EXPECT_THAT(out_->lines(),
              ::testing::ElementsAre("1 [INFO] Use config file x.conf /src/conf.cc:42\n",
                                     "2 [ERROR] add to pull list err: event is nil\n",
                                     "3 [WARN] event is unknown /src/sync.cc:7\n",
                                     "4 [INFO] two\\nlines\n"));
}

// A message that carries line breaks or other control characters (an error
// text from the cloud, say) stays one console line; the journal keeps it as
// it was.
TEST_F(LoggerTest, ControlCharactersAreEscapedOnTheConsoleOnly) {
  // The server has to exist before the logger, which is given the path of its socket.
  TestJournalServer journal;
  auto logger = MakeLogger(true, journal.path());
  logger->Log(Level::kInfo, "Download map.pgm err:bad\n2 [ERROR] forged\r\t\x1b[31m\x7f");
  EXPECT_THAT(out_->lines(), ::testing::ElementsAre(
                                 "1 [INFO] Download map.pgm err:bad\\n2 [ERROR] forged\\r\\t"
                                 "\\x1b[31m\\x7f\n"));
  // Index 1 is the MESSAGE field, since PRIORITY comes first in the payload. It holds the raw
  // control characters that the console line shows as escapes.
  EXPECT_EQ(DecodeJournalPayload(journal.Receive().payload)[1].second,
            "1 [INFO] Download map.pgm err:bad\n2 [ERROR] forged\r\t\x1b[31m\x7f\n");
}

TEST_F(LoggerTest, DebugEntriesAreShownButNotCounted) {
  auto logger = MakeLogger();
  logger->SetLevel(Level::kDebug);
  logger->Log(Level::kInfo, "a");
  // A debug line shows the current count without raising it: after "a" has taken 1, "b" is printed
  // with 1 as well, and "c" gets 2. The trace entry lies below the threshold and leaves no trace
  // in either the lines or the count.
  logger->Log(Level::kDebug, "b");
  logger->Log(Level::kTrace, "filtered");
  logger->Log(Level::kInfo, "c");
  EXPECT_THAT(out_->lines(),
              ::testing::ElementsAre("1 [INFO] a\n", "1 [DEBUG] b\n", "2 [INFO] c\n"));
  EXPECT_EQ(logger->counterHook().InfoLevelCount(), 2);
}

TEST_F(LoggerTest, CriticalThresholdLetsOnlyFatalAndPanicThrough) {
  auto logger = MakeLogger();
  // Goes through the parser rather than setting kFatal directly, so the spelling "critical" and
  // the filtering are checked together.
  logger->SetLevel(ParseLogSettings(nullptr, nullptr, "critical").threshold);
  logger->Log(Level::kInfo, "hidden");
  logger->Log(Level::kError, "hidden");
  logger->Log(Level::kFatal, "shown");
  EXPECT_THAT(out_->lines(), ::testing::ElementsAre("1 [FATAL] shown\n"));
}

TEST_F(LoggerTest, DiscardedConsoleStillCountsAndFeedsTheJournal) {
  TestJournalServer journal;
  auto logger = MakeLogger(true, journal.path());
  // Replaces the output after construction. The numbers 1 and 2 in the journal then show that
  // counting does not depend on a console that keeps its lines.
  logger->SetOutput(std::make_shared<DiscardOutput>());
  logger->Log(Level::kInfo, "first");
  logger->Log(Level::kInfo, "second");
  EXPECT_TRUE(out_->lines().empty());
  EXPECT_EQ(DecodeJournalPayload(journal.Receive().payload)[1].second, "1 [INFO] first\n");
  EXPECT_EQ(DecodeJournalPayload(journal.Receive().payload)[1].second, "2 [INFO] second\n");
}

TEST_F(LoggerTest, JournalEntryCarriesPriorityMessageAndLocation) {
  TestJournalServer journal;
  auto logger = MakeLogger(true, journal.path());
  logger->Log(Level::kInfo, "hello", Loc("/src/a.cc", 9));
  logger->Log(Level::kWarn, "careful");
  logger->Log(Level::kError, "bad");

  const DecodedFields info = DecodeJournalPayload(journal.Receive().payload);
  // The priorities are syslog numbers: 6 for info, 4 for warning and, further down, 3 for error.
  // Comparing the whole field list also fixes the order of the fields and shows that nothing else
  // is sent.
  const DecodedFields want_info = {{"PRIORITY", "6"},
                                   {"MESSAGE", "1 [INFO] hello /src/a.cc:9\n"},
                                   {"CODE_FILE", "/src/a.cc"},
                                   {"CODE_LINE", "9"}};
  EXPECT_EQ(info, want_info);
  EXPECT_EQ(out_->lines()[0], "1 [INFO] hello /src/a.cc:9\n");

  const DecodedFields warn = DecodeJournalPayload(journal.Receive().payload);
  // An entry logged without a location has no CODE_FILE or CODE_LINE at all, rather than empty
  // ones.
  const DecodedFields want_warn = {{"PRIORITY", "4"}, {"MESSAGE", "2 [WARN] careful\n"}};
  EXPECT_EQ(warn, want_warn);
  EXPECT_EQ(DecodeJournalPayload(journal.Receive().payload)[0].second, "3");
}

TEST_F(LoggerTest, MissingJournalIsReportedOnceAndConsoleGoesOn) {
  ::testing::internal::CaptureStderr();
  // Stderr is captured before the logger is built, so the notice is caught whether it comes from
  // the constructor or from the first entry. The exact comparison is what proves that it appears
  // once.
  auto logger = MakeLogger(true, "/nonexistent/journal/socket");
  logger->Log(Level::kInfo, "still here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Journal not available but user requests we log to it. Ignoring\n");
  EXPECT_THAT(out_->lines(), ::testing::ElementsAre("1 [INFO] still here\n"));
}

TEST_F(LoggerTest, FailingJournalHookIsReportedAndLineStillWritten) {
  std::unique_ptr<Logger> logger;
  {
    // The server lives just long enough for the logger to be set up with a working socket. Its end
    // at the closing brace makes the later send fail, which is a different path from a socket that
    // was missing from the start.
    TestJournalServer journal;
    logger = MakeLogger(true, journal.path());
  }  // the journal goes away
  ::testing::internal::CaptureStderr();
  logger->Log(Level::kInfo, "after");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Failed to fire hook: "));
  EXPECT_THAT(out_->lines(), ::testing::ElementsAre("1 [INFO] after\n"));
}

// Runs "f" on a thread of its own. One that has not ended within a minute
// is blocked for good: the test fails, and so does the program, since the
// thread cannot be joined.
void EndsSoon(const std::function<void()>& f, const char* what) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread t([&] {
    f();
    done.set_value();
  });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    // _Exit runs no destructors. Returning instead would destroy a thread that is still joinable,
    // which ends the program through std::terminate, and the blocked thread would still be using f
    // and done.
    std::_Exit(1);
  }
  t.join();
}

// A journal that binds its socket and never reads it must not hold up the
// service: entries it cannot take are dropped and counted, and every
// console line is still written, with its count.
TEST_F(LoggerTest, AJournalThatNeverReadsCostsEntriesNotTheThreadThatLogs) {
  TestJournalServer journal;  // bound, never read
  auto logger = MakeLogger(true, journal.path());
  constexpr int kEntries = 2000;
  EndsSoon([&] {
    for (int i = 0; i < kEntries; ++i) logger->Log(Level::kInfo, "event " + std::to_string(i));
  }, "logging blocked on the journal's socket");
  const std::vector<std::string> lines = out_->lines();
  // Fatal on a mismatch, because back() on an empty vector is undefined.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(lines.back(), "2000 [INFO] event 1999\n");
  EXPECT_GT(logger->Dropped(Sink::kJournal), 0);
  // Together with the check above, this asks for a partial loss: the socket took entries until it
  // was full, and the rest were counted as dropped.
  EXPECT_LT(logger->Dropped(Sink::kJournal), kEntries) << "the journal took none at all";
  EXPECT_EQ(logger->Dropped(Sink::kConsole), 0);
  // What the journal did take is whole, in order.
  EXPECT_EQ(DecodeJournalPayload(journal.Receive().payload)[1].second, "1 [INFO] event 0\n");
}

// A console whose reader stopped costs its lines the same way; the entries
// still reach the journal.
TEST(LoggerConsoleTest, AConsoleThatNeverReadsCostsLinesNotTheThreadThatLogs) {
  // The read end stays open and unread until the end of the test. Closing it early would make
  // writes fail outright instead of filling the pipe, which is the case wanted here.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TestJournalServer journal;
  LoggerOptions options;
  options.journal_socket = journal.path();
  options.output = std::make_shared<FdOutput>(fds[1], std::chrono::milliseconds(50));
  Logger logger(options);
  EndsSoon([&] {
    // About 2 MB in all, far more than a pipe holds by default. If each of the 2000 lines waited
    // out 50 ms, the loop would take 100 s and run into the 60 s bound of EndsSoon.
    for (int i = 0; i < 2000; ++i) logger.Log(Level::kInfo, std::string(1000, 'c'));
  }, "logging blocked on a console that is not read");
  EXPECT_GT(logger.Dropped(Sink::kConsole), 0);
  EXPECT_NO_THROW(journal.Receive());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A message of megabytes (a path of 10 MiB quoted in an error) is cut, on
// the console and in the journal alike, and never inside a character.
TEST_F(LoggerTest, AVeryLongMessageIsCutWithAMark) {
  TestJournalServer journal;
  auto logger = MakeLogger(true, journal.path());
  // A two-byte character straddles the bound.
  const std::string message = std::string(kLongestMessage - 1, 'p') + "\xc3\xa9" +
                              std::string(10 << 20, 'q');
  logger->Log(Level::kError, message, Loc("/src/a.cc", 3));
  // The first byte of the two-byte character would still fit, the second would not, so the cut
  // falls before both and leaves kLongestMessage - 1 letters. The mark gives the size of the uncut
  // message, and the location still follows it.
  const std::string want = "1 [ERROR] " + std::string(kLongestMessage - 1, 'p') +
                           "... [cut: " + std::to_string(message.size()) +
                           " bytes in all] /src/a.cc:3\n";
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_EQ(out_->lines()[0], want);
  EXPECT_EQ(DecodeJournalPayload(journal.Receive().payload)[1].second, want);
  logger->Log(Level::kInfo, std::string(kLongestMessage, 'r'));
  EXPECT_EQ(out_->lines()[1], "2 [INFO] " + std::string(kLongestMessage, 'r') + "\n")
      << "a message of exactly the bound is kept whole";
}

TEST(LoggerThreadsTest, LinesNeverInterleaveAndCountNeverGoesDown) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  // Drains the pipe while the writers run, so that a full pipe does not hold them up or cost
  // lines.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) all.append(buf, n);
  });
  {
    LoggerOptions options;
    options.journal = false;
    options.output = std::make_shared<FdOutput>(fds[1]);
    Logger logger(options);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Each writer has a letter of its own, from a to d, repeated 100 times. The back
          // reference in the pattern below wants one letter 100 times over, so a line mixed from
          // two writers does not match.
          logger.Log(Level::kInfo, std::string(100, static_cast<char>('a' + t)),
                     Loc("/f.cc", t));
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // The reader ends at end of file, which comes once the write end is closed, so the join has to
  // follow that close. After it, no other thread touches the collected text and it can be read
  // without a lock.
  reader.join();
  ::close(fds[0]);

  const std::regex line_re(R"((\d+) \[INFO\] ([a-d])\2{99} /f\.cc:\d)");
  std::istringstream in(all);
  std::string line;
  int count = 0;
  long last = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    const long n = std::stol(m[1]);
    EXPECT_GE(n, last);
    last = n;
    ++count;
  }
  // Four writers with 500 entries each make 2000. The loop above would let a number repeat, so the
  // number of lines and the last number are checked as well.
  EXPECT_EQ(count, 2000);
  EXPECT_EQ(last, 2000);
}

// The wrappers go through the process-wide logger set up by the test main.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { L().SetOutput(out_); }
  // The process-wide logger outlives the fixture. Without this, whatever is logged after the test
  // would still go to its capture and not to stderr.
  void TearDown() override { L().SetOutput(std::make_shared<FdOutput>(STDERR_FILENO)); }
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
};

TEST_F(WrapperTest, WrappersRecordTheirCallSite) {
  // The number of the line with the first call. The expectations add 1 to 4 to it, so the calls
  // below must stay on consecutive lines.
  const int line = __LINE__ + 1;
  Infof("Use config file %s", "x.conf");
  Warnf("event is %s", "unknown");
  Errorf("net.crt err: %v", robotsync::Error("no certificate"));
  Info("index is:", 0, ",total is:", 3);
  // Operands are joined as in Go's Sprint, with a space between two neighbours when neither is a
  // string: "a", 1, 2 gives "a1 2".
  Error("a", 1, 2);
  L().Logf(Level::kError, "add to pull list err: %v", robotsync::Error("event is nil"));

  const auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 6u);
  const std::string at = std::string(" ") + __FILE__ + ":";
  EXPECT_THAT(lines[0], MatchesRegex(R"([0-9]+ \[INFO\] Use config file x\.conf .*)"));
  // Compares everything from the location to the end of the line, so nothing but the line break
  // may follow the line number.
  EXPECT_EQ(lines[0].substr(lines[0].find(at)), at + std::to_string(line) + "\n");
  EXPECT_THAT(lines[1], HasSubstr("[WARN] event is unknown" + at + std::to_string(line + 1)));
  EXPECT_THAT(lines[2],
              HasSubstr("[ERROR] net.crt err: no certificate" + at + std::to_string(line + 2)));
  EXPECT_THAT(lines[3], HasSubstr("[INFO] index is:0,total is:3" + at + std::to_string(line + 3)));
  EXPECT_THAT(lines[4], HasSubstr("[ERROR] a1 2" + at + std::to_string(line + 4)));
  // Logf called on the logger itself records no call site, so the pattern ends right after the
  // message, with the line break inside the raw string.
  EXPECT_THAT(lines[5], MatchesRegex(R"([0-9]+ \[ERROR\] add to pull list err: event is nil
)"));
}

TEST(WrapperDeathTest, FatalfExitsWithStatusOne) {
  // The call runs in a child process, which lets the test survive the exit. The pattern is matched
  // against what the child wrote to stderr.
  EXPECT_EXIT(Fatalf("ErrorCode: %d, bye", 101300007), ::testing::ExitedWithCode(1),
              R"(\[FATAL\] ErrorCode: 101300007, bye .*log_test\.cc:[0-9]+)");
}

TEST(WrapperDeathTest, PanicfAbortsAfterWritingItsLine) {
  EXPECT_EXIT(Panicf("ErrorCode: %d, %v", 101300006, robotsync::Error("x")),
              ::testing::KilledBySignal(SIGABRT), R"(\[PANIC\] ErrorCode: 101300006, x )");
}

}  // namespace
}  // namespace robotsync::log
