// "robot-syncd -check" against real peers: one line per check, exit status 0
// only when all pass, and nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2e.h"

namespace robotsync::testing {
namespace {

using ::testing::HasSubstr;

class CheckE2eTest : public E2eTest {
 protected:
  ProcessResult RunCheck(const std::string& config, std::vector<Mount> mounts) {
    mounts.push_back({SharedTestCerts().ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
    return RunProcess(InMountNamespace(mounts, {ROBOT_SYNCD_PATH, "-check", "-c", config}),
                      SyncdOptions());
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
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/maps")) << "the check wrote map files";
    EXPECT_EQ(db_->Query("SELECT id FROM cron_task").size(), 0u);
  }
}

}  // namespace
}  // namespace robotsync::testing
