/*
 * Runs ParseCommandLine over a table of argument lists and compares each outcome with the row's
 * expected status. What else is compared depends on that status: the path and flags of a good
 * line, the full message of an error or a help request, and the exit code of everything but a good
 * line.
 */
#include "config/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace robotsync {
namespace {

using Status = CommandLine::Status;

TEST(ParseCommandLineTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    Status status;
    // The configuration path for kOk, or the error line without the usage text for kError. It is
    // not looked at for kHelp and kVersion.
    std::string path_or_error;
    // Rows that leave the two flags out expect false, so they also show that the other options do
    // not set them.
    bool check = false;
    bool verify = false;
  };
  const Case cases[] = {
      {{}, Status::kOk, "./config/client.conf"},
      {{"-c", "a.conf"}, Status::kOk, "a.conf"},
      {{"--c", "a.conf"}, Status::kOk, "a.conf"},
      {{"-c=b.conf"}, Status::kOk, "b.conf"},
      {{"--c=b.conf"}, Status::kOk, "b.conf"},
      {{"-c", "-x"}, Status::kOk, "-x"},
      {{"-c", "a", "-c", "b"}, Status::kOk, "b"},
      {{"stray", "-c", "a"}, Status::kOk, "./config/client.conf"},
      {{"--", "-c", "a"}, Status::kOk, "./config/client.conf"},
      {{"-c", "a", "-", "-bogus"}, Status::kOk, "a"},
      {{"-h"}, Status::kHelp, ""},
      {{"-help"}, Status::kHelp, ""},
      {{"--help"}, Status::kHelp, ""},
      {{"-x"}, Status::kError, "flag provided but not defined: -x"},
      {{"-config", "a"}, Status::kError, "flag provided but not defined: -config"},
      {{"-c"}, Status::kError, "flag needs an argument: -c"},
      {{"---c", "a"}, Status::kError, "bad flag syntax: ---c"},
      {{"-=a"}, Status::kError, "bad flag syntax: -=a"},
      {{"-check"}, Status::kOk, "./config/client.conf", true},
      {{"--check", "-c", "a"}, Status::kOk, "a", true},
      {{"-check=false", "-c", "a"}, Status::kOk, "a", false},
      {{"-check=maybe"}, Status::kError, "invalid boolean value \"maybe\" for -check"},
      {{"-verify", "-c", "a"}, Status::kOk, "a", false, true},
      {{"--verify=1"}, Status::kOk, "./config/client.conf", false, true},
      {{"-verify=no"}, Status::kError, "invalid boolean value \"no\" for -verify"},
      {{"--version"}, Status::kVersion, ""},
      {{"-version"}, Status::kVersion, ""},
      {{"-c", "a", "-version", "-check"}, Status::kVersion, ""},
      {{"-version=false", "-c", "a"}, Status::kOk, "a"},
      {{"-version=soon"}, Status::kError, "invalid boolean value \"soon\" for -version"},
      {{"-V"}, Status::kError, "flag provided but not defined: -V"},
  };
  for (const Case& c : cases) {
    // The rows share their assertions, so a failure has to name the arguments it came from.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine cl = ParseCommandLine("robot-syncd", c.args);
    EXPECT_EQ(cl.status, c.status);
    // Spelled out with the default path in quotes, so a change to kDefaultConfigPath or to the
    // usage text fails here until this copy follows.
    const std::string usage =
        "Usage of robot-syncd:\n  -c file\n    \tset configuration file (default "
        "\"./config/client.conf\")\n  -check\n    \trun the start-up checks once, print one "
        "line each, and exit\n  -verify\n    \tcompare this robot's rows and map images with the "
        "cloud, print each difference, and exit\n  -version\n    \tprint the version and the "
        "build's commit, and exit\n";
    // Path and flags are compared for kOk alone: of "-c a -version -check" only the status and the
    // exit code are checked.
    switch (c.status) {
      case Status::kOk:
        EXPECT_EQ(cl.config_path, c.path_or_error);
        EXPECT_EQ(cl.check, c.check);
        EXPECT_EQ(cl.verify, c.verify);
        break;
      case Status::kHelp:
        EXPECT_EQ(cl.message, usage);
        EXPECT_EQ(cl.exit_code(), 0);
        break;
      case Status::kVersion:
        EXPECT_EQ(cl.exit_code(), 0);
        break;
      case Status::kError:
        EXPECT_EQ(cl.message, c.path_or_error + "\n" + usage);
        EXPECT_EQ(cl.exit_code(), 2);
        break;
    }
  }
}

}  // namespace
}  // namespace robotsync
