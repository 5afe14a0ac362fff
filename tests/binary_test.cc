// Starts the real robot-syncd and checks what a person running it sees.

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <fstream>

#include "subprocess.h"

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ProcessOptions;
using testing::BackgroundProcess;
using testing::ProcessResult;
using testing::RunProcess;

const char* const kUsage =
    "Usage of " ROBOT_SYNCD_PATH
    ":\n  -c file\n    \tset configuration file (default \"./config/client.conf\")\n"
    "  -check\n    \trun the start-up checks once, print one line each, and exit\n"
    "  -verify\n    \tcompare this robot's rows and map images with the cloud, print each "
    "difference, and exit\n"
    "  -version\n    \tprint the version and the build's commit, and exit\n";

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/binary-test.XXXXXX";
    dir_ = ::mkdtemp(dir);
    // No journal in tests: keep standard error to the lines under test.
    options_.env["SPDLOG_SYSTEMD"] = "false";
    options_.cwd = dir_;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void WriteConfig(const std::string& rel, const std::string& text) {
    ::mkdir((dir_ + "/config").c_str(), 0755);
    std::ofstream(dir_ + "/" + rel) << text;
  }

  // Starts the service, waits for the configuration dump on standard output
  // (and a line holding "err_needle" on standard error, if given), then
  // stops it. The service itself never ends after a good start.
  ProcessResult RunUntilDumped(const std::vector<std::string>& args, const ProcessOptions& options,
                               const std::string& err_needle = "") {
    std::vector<std::string> argv = {ROBOT_SYNCD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    BackgroundProcess p(argv, options);
    EXPECT_FALSE(p.WaitForLine("  ObjectStorage: ObjectStorage {").empty()) << p.Stderr();
    if (!err_needle.empty()) {
      EXPECT_FALSE(p.WaitForLine(err_needle).empty()) << p.Stderr();
    }
    const int status = p.Kill(SIGTERM);
    // Still running when stopped: it had not ended by itself.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << p.Stderr();
    ProcessResult r;
    r.exited = WIFEXITED(status);
    r.exit_code = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
  }

  std::string dir_;
  ProcessOptions options_;
};

TEST_F(BinaryTest, NoArgumentsAndNoDefaultFileIsFatal) {
  const auto r = RunProcess({ROBOT_SYNCD_PATH}, options_);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, MatchesRegex(
      R"(1 \[INFO\] Use config file \./config/client\.conf [^ ]+/conf\.cc:[0-9]+
2 \[FATAL\] ErrorCode: 101300007, config Setup, fail to parse '\./config/client\.conf': open \./config/client\.conf: No such file or directory [^ ]+/start\.cc:[0-9]+
)"));
  EXPECT_EQ(r.out, "");
}

TEST_F(BinaryTest, MalformedFileIsFatalAndNamesTheLine) {
  WriteConfig("bad.conf", "[database]\nUser = u\n[broken\n");
  const auto r = RunProcess({ROBOT_SYNCD_PATH, "-c", "bad.conf"}, options_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("fail to parse 'bad.conf': line 3: unclosed section header"));
  EXPECT_EQ(r.out, "");
}

TEST_F(BinaryTest, DefaultFileIsLoadedAndDumpedWithoutThePassword) {
  WriteConfig("config/client.conf",
              "[api_server]\nAddress = api:443\n[database]\nUser = robot\n"
              "Password = `s3cr#t-value`\nHost = db:3306\n[map_path]\nDir = /m\n");
  const auto r = RunUntilDumped({}, options_, "Use config file");
  // The source path is absolute, or relative to the tree where the build
  // maps it (Debian's flags do, with -ffile-prefix-map).
  EXPECT_THAT(r.err, MatchesRegex(
      R"(1 \[INFO\] Use config file \./config/client\.conf [^ ]*/src/config/conf\.cc:[0-9]+
.*)"));
  EXPECT_THAT(r.out, HasSubstr("Address: string \"api:443\""));
  EXPECT_THAT(r.out, HasSubstr("User: string \"robot\""));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr")));
}

// Each is refused at start-up with a fatal configuration line that names
// the fault; none hangs, crashes or prints a secret.
TEST_F(BinaryTest, ConfigurationsTheServiceCannotStartWith) {
  const std::string db = "[database]\nHost = 127.0.0.1:1\n";
  const std::string maps = "[map_path]\nDir = /m\n";
  struct Case {
    const char* name;
    std::string conf;
    std::string want;
  };
  const Case cases[] = {
      {"a reference cycle", "[database]\nPassword = %(Password)s%(Password)s\n" + maps,
       "Cfg.MapTo database err: key \"Password\": reference cycle %(Password)s -> "
       "%(Password)s"},
      {"an empty port", "[database]\nHost = 127.0.0.1:\n" + maps,
       "Cfg.MapTo database err: Host: invalid port in \"127.0.0.1:\""},
      {"a port out of range", "[database]\nHost = db:70842\n" + maps,
       "Cfg.MapTo database err: Host: invalid port in \"db:70842\""},
      {"no map directory", db, "Cfg.MapTo map_path err: Dir is empty"},
      {"malformed object-storage settings", db + maps + "[object_storage]\nConfigFile = s3.json\n",
       "decode config file failed: s3.json, error: invalid JSON at byte 28"},
      {"a bandwidth timetable that does not read",
       db + maps + "[object_storage]\nConfigFile = timetable.json\n",
       "decode config file failed: timetable.json, error: BandwidthSchedule: slot 2 of 2: "
       "daily and weekly slots together"},
      {"an OnMetered it does not know", db + maps + "OnMetered = hold\n",
       "Cfg.MapTo map_path err: OnMetered \"hold\" is not one of ignore, wait, cap"},
      {"object-storage settings that are a FIFO with no writer",
       db + maps + "[object_storage]\nConfigFile = fifo.json\n",
       "load config conf failed: read fifo.json: a FIFO, not a regular file"},
      {"object-storage settings of 1 GiB", db + maps + "[object_storage]\nConfigFile = huge.json\n",
       "load config conf failed: read huge.json: 1073741824 bytes, more than the 1048576 such a "
       "file may have"},
  };
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.json").c_str(), 0644), 0);
  std::ofstream(dir_ + "/huge.json") << "{}";
  std::filesystem::resize_file(dir_ + "/huge.json", int64_t{1} << 30);  // sparse
  std::ofstream(dir_ + "/s3.json") << R"({"SecretKey": "TOP-SECRET",, })";
  std::ofstream(dir_ + "/timetable.json")
      << R"({"SecretKey": "TOP-SECRET", "BandwidthSchedule": "08:00,512k Mon-12:00,1M"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("config/client.conf", c.conf);
    // One that hangs ends, and fails, instead of holding the test.
    const auto r = RunProcess({"/usr/bin/timeout", "60", ROBOT_SYNCD_PATH}, options_);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("[FATAL] ErrorCode: 101300007, " + c.want));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("TOP-SECRET")));
  }
}

// A configuration file that is no regular file is refused at once, with
// its kind named: a FIFO with no writer would hold the start for good.
TEST_F(BinaryTest, AConfigurationFileThatIsNoRegularFileIsFatalAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.conf").c_str(), 0644), 0);
  const auto r = RunProcess({"/usr/bin/timeout", "60", ROBOT_SYNCD_PATH, "-c", "fifo.conf"}, options_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] ErrorCode: 101300007, config Setup, fail to parse "
                               "'fifo.conf': read fifo.conf: a FIFO, not a regular file"));
}

// Standard output may be a pipe whose reader went away: the dump fails to
// print, and the service goes on (here to its next check, which ends it).
TEST_F(BinaryTest, AClosedStandardOutputDoesNotEndTheProcess) {
  WriteConfig("config/client.conf",
              "[map_path]\nDir = /m\n[object_storage]\nConfigFile = s3.json\n");
  std::ofstream(dir_ + "/s3.json") << "{";
  ProcessOptions options = options_;
  options.stdout_unread = true;
  const auto r = RunProcess({ROBOT_SYNCD_PATH}, options);
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("decode config file failed: s3.json"));
}

TEST_F(BinaryTest, CommandLine) {
  WriteConfig("a.conf", "[map_path]\nDir = /maps/a\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_starts;   // start of standard error
    std::string out_has;      // standard output holds this
  };
  const Case cases[] = {
      {{"-c", "a.conf"}, -1, "1 [INFO] Use config file a.conf ", "Dir: string \"/maps/a\""},
      {{"--c", "a.conf"}, -1, "1 [INFO] Use config file a.conf ", "/maps/a"},
      {{"-c=a.conf"}, -1, "1 [INFO] Use config file a.conf ", "/maps/a"},
      {{"--c=a.conf"}, -1, "1 [INFO] Use config file a.conf ", "/maps/a"},
      {{"-h"}, 0, kUsage, ""},
      {{"-help"}, 0, kUsage, ""},
      {{"-x"}, 2, std::string("flag provided but not defined: -x\n") + kUsage, ""},
      {{"-c"}, 2, std::string("flag needs an argument: -c\n") + kUsage, ""},
      {{"--version"}, 0, "", "robot-syncd "},
      {{"-version", "-c", "missing.conf"}, 0, "", " (commit "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {ROBOT_SYNCD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // -1: a good start, after which the service keeps running.
    const auto r = c.exit_code < 0 ? RunUntilDumped(c.args, options_, "Use config file")
                                   : RunProcess(argv, options_);
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, c.exit_code);
    }
    EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts);
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.err, c.err_starts);
    }
    EXPECT_THAT(r.out, HasSubstr(c.out_has));
    if (c.args[0].ends_with("version")) {
      // The version from debian/changelog, and the build's commit.
      EXPECT_THAT(r.out, MatchesRegex("robot-syncd [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit "
                                      "([0-9a-f]{12}(-dirty)?|unknown)\\)\n"));
    }
  }
}

TEST_F(BinaryTest, LogEnvironment) {
  WriteConfig("config/client.conf", "[map_path]\nDir = /m\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_err_start;  // empty: nothing at all on standard error
  };
  const std::string first_line = "1 [INFO] Use config file ./config/client.conf ";
  const Case cases[] = {
      {{{"SPDLOG_STDOUT", "false"}}, ""},
      {{{"SPDLOG_STDOUT", "FALSE"}}, first_line},
      {{{"SPDLOG_LEVEL", "critical"}}, ""},
      {{{"SPDLOG_LEVEL", "warning"}}, first_line},
      {{{"SPDLOG_SYSTEMD", "FALSE"}},  // journal requested, and there is none here
       "Journal not available but user requests we log to it. Ignoring\n" + first_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    ProcessOptions options = options_;
    for (const auto& [k, v] : c.env) options.env[k] = v;
    const auto r = RunUntilDumped({}, options, c.want_err_start.empty() ? "" : "Use config file");
    if (c.want_err_start.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.substr(0, c.want_err_start.size()), c.want_err_start);
    }
  }
}

}  // namespace
}  // namespace robotsync
