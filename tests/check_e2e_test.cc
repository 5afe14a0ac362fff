// "robot-syncd -check" against real peers: one line per check, exit status 0
// only when all pass, and nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e.h"

namespace robotsync::testing {
namespace {

using ::testing::HasSubstr;

class CheckE2eTest : public E2eTest {
 protected:
  ProcessResult RunCheck(const std::string& config, std::vector<Mount> mounts) {
    mounts.push_back({SharedTestCerts().ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
    std::vector<std::string> argv =
        InMountNamespace(mounts, {ROBOT_SYNCD_PATH, "-check", "-c", config});
    // A check that hangs ends, and fails, instead of holding the test.
    argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
    return RunProcess(argv, SyncdOptions());
  }

  std::string WriteS3Settings() {
    const std::string path = dir_ + "/s3.json";
    std::ofstream(path) << "{\"AccessKey\":\"a\",\"SecretKey\":\"b\",\"Endpoint\":\"127.0.0.1:9\"}";
    return path;
  }
};

TEST_F(CheckE2eTest, EachBrokenSetUpNamesItsReason) {
  struct Case {
    const char* name;
    bool trusted_cloud = true;
    std::function<std::string()> config;  // extra sections
    std::function<void()> setup;
    bool forged_identity = false;
    std::string want;  // the failing line; empty: every check passes
  };
  auto settings = [this] { return "[object_storage]\nConfigFile = " + WriteS3Settings() + "\n"; };
  const Case cases[] = {
      {"all good", true, settings, nullptr, false, ""},
      {"no database", true,
       [&] { return settings() + "[database]\nUser = robot\nHost = 127.0.0.1:1\nName = x\n"; },
       nullptr, false, "database: Error 2002"},
      {"a missing table", true, settings, [this] { db_->Exec("DROP TABLE work_map"); },
       false, "database: table work_map is missing"},
      {"a forged identity", true, settings, nullptr, true, "identity: verify fail"},
      {"an untrusted server certificate", false, settings, nullptr, false,
       "certificate not trusted"},
      {"a missing settings file", true,
       [this] { return "[object_storage]\nConfigFile = " + dir_ + "/none.json\n"; },
       nullptr, false, "object-storage settings: load config conf failed: open "},
      {"a bandwidth timetable that does not read", true,
       [this] {
         const std::string path = dir_ + "/timetable.json";
         std::ofstream(path) << R"({"Endpoint": "127.0.0.1:9", "BandwidthSchedule": "08:00,512k 25:00,1M"})";
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false,
       "/timetable.json, error: BandwidthSchedule: slot 2 of 2: the time is not HH:MM"},
      // Settings files are read safely: no wait for a FIFO's writer, no
      // device read for ever, nothing read past a bound.
      {"the settings file a FIFO with no writer", true,
       [this] {
         const std::string path = dir_ + "/fifo.json";
         ::mkfifo(path.c_str(), 0644);
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/fifo.json: a FIFO, not a regular file"},
      {"the settings file a link to /dev/zero", true,
       [this] {
         const std::string path = dir_ + "/zero.json";
         std::filesystem::create_symlink("/dev/zero", path);
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/zero.json: a character device, not a regular file"},
      {"a settings file of 1 GiB", true,
       [this] {
         const std::string path = dir_ + "/huge.json";
         std::ofstream(path) << "{}";
         std::filesystem::resize_file(path, int64_t{1} << 30);  // sparse
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/huge.json: 1073741824 bytes, more than the 1048576 such a file may have"},
      {"a key holding CR LF", true,
       [this] {
         const std::string path = dir_ + "/crlf.json";
         std::ofstream(path) << R"({"AccessKey": "a\r\nX-Injected: 1", "SecretKey": "b", "Endpoint": "127.0.0.1:9"})";
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/crlf.json, error: AccessKey holds a control character"},
      {"a DownloadTimeout of 2^63-1 seconds", true,
       [this] {
         const std::string path = dir_ + "/timeout.json";
         std::ofstream(path) << R"({"Endpoint": "127.0.0.1:9", "DownloadTimeout": 9223372036854775807})";
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/timeout.json, error: DownloadTimeout is more than 604800 seconds (7 days)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartCloud(c.trusted_cloud);
    if (c.setup) c.setup();
    const std::string conf =
        c.forged_identity ? WriteIdentity("robot-x", "mac-1", "mac-1@robot-forged")
                          : WriteIdentity("robot-x", "mac-1", "mac-1@robot-x");
    const ProcessResult r = RunCheck(WriteConfig(c.config()), IdentityMounts(conf));
    EXPECT_TRUE(r.exited);
    if (c.want.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("database: ok\n"));
      EXPECT_THAT(r.out, HasSubstr("identity: ok, robot robot-x\n"));
      EXPECT_THAT(r.out, HasSubstr("watch server " + cloud_->address() + ": ok\n"));
      EXPECT_THAT(r.out, HasSubstr("api server " + cloud_->api_address() + ": ok\n"));
      EXPECT_THAT(r.out, HasSubstr("object-storage settings: ok\n"));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr(c.want)) << r.err;
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("X-Injected"))) << "a secret quoted";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/maps")) << "the check wrote map files";
    EXPECT_EQ(db_->Query("SELECT id FROM cron_task").size(), 0u);
  }
}

}  // namespace
}  // namespace robotsync::testing
