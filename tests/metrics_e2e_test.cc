// The metrics file of the real binary against cloudsim: its values follow
// what the service does, promtool accepts it, and node_exporter's textfile
// collector serves it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;


// The standard output of a shell command (test-made, no outside input).
std::string Output(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

class MetricsE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    prom_dir_ = fs::path(dir_) / "node-exporter";
    fs::create_directories(prom_dir_);
    file_ = prom_dir_ / "robot-syncd.prom";
  }

  // Waits, bounded, until the metrics file holds the sample line "line".
  bool WaitForSample(const std::string& line, int seconds = 40) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (ReadFile(file_).find("\n" + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void Start() {
    const std::string conf = WriteIdentity("robot-e2e", "mac-1", "mac-1@robot-e2e");
    StartSyncd(WriteConfig("[metrics]\nTextfile = " + file_.string() + "\n"), IdentityMounts(conf));
  }

  fs::path prom_dir_;
  fs::path file_;
};

const char kTask[] =
    R"({"uuid":"11111111-1111-4111-8111-111111111111","robot_id":"robot-e2e","name":"mop","desc":"{}","cron":5})";
// The database refuses its desc: not JSON.
const char kRefusedTask[] =
    R"({"uuid":"22222222-2222-4222-8222-222222222222","robot_id":"robot-e2e","name":"bad","desc":"{not json"})";

TEST_F(MetricsE2eTest, ValuesFollowTheServiceAndThePeersAcceptTheFile) {
  StartCloud();
  ASSERT_TRUE(cloud_->Ok(std::string("put-quiet cron_task ") + kTask));
  ASSERT_TRUE(cloud_->Ok(std::string("put-quiet cron_task ") + kRefusedTask));
  ASSERT_TRUE(cloud_->Ok("api-mode status 14 the service is unavailable"));
  Start();

  // The start-up sync fails; the next one, once the API is back, succeeds.
  ASSERT_TRUE(WaitForSample("robot_syncd_full_syncs_total{result=\"failure\"} 1")) << ReadFile(file_);
  EXPECT_TRUE(WaitForSample("robot_syncd_full_sync_consecutive_failures 1"));
  EXPECT_THAT(ReadFile(file_), Not(HasSubstr("robot_syncd_last_error_timestamp_seconds 0\n")));
  ASSERT_TRUE(cloud_->Ok("api-mode normal"));
  ASSERT_TRUE(WaitForSample("robot_syncd_full_syncs_total{result=\"success\"} 1")) << syncd_->Stderr();
  const std::string synced = ReadFile(file_);
  EXPECT_THAT(synced, HasSubstr("\nrobot_syncd_records_written_total{type=\"cron_task\"} 1\n"));
  EXPECT_THAT(synced, HasSubstr("\nrobot_syncd_records_refused_total{type=\"cron_task\"} 1\n"));
  EXPECT_THAT(synced, HasSubstr("\nrobot_syncd_full_sync_consecutive_failures 0\n"));
  EXPECT_THAT(synced, HasSubstr("\nrobot_syncd_watch_connected 1\n"));
  EXPECT_THAT(synced, Not(HasSubstr("\nrobot_syncd_last_full_sync_success_timestamp_seconds 0\n")));

  int status = -1;
  const std::string lint = Output("promtool check metrics < " + file_.string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << lint;

  // An event's own pull.
  ASSERT_TRUE(cloud_->Ok(std::string("put cron_task ") + kTask));
  EXPECT_TRUE(WaitForSample("robot_syncd_pulls_total{type=\"cron_task\",result=\"success\"} 1"));
  EXPECT_TRUE(WaitForSample("robot_syncd_events_total{type=\"incremental\"} 1"));

  // node_exporter's textfile collector, alone, on loopback.
  const int port = FreeTcpPort();
  BackgroundProcess exporter({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                              "--collector.textfile",
                              "--collector.textfile.directory=" + prom_dir_.string(),
                              "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  std::string scraped;
  for (int i = 0; i < 100 && scraped.find("robot_syncd_build_info") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scraped = Output("curl -sf http://127.0.0.1:" + std::to_string(port) + "/metrics", &status);
  }
  EXPECT_THAT(scraped, HasSubstr("\nrobot_syncd_full_syncs_total{result=\"success\"} 1\n"));
  EXPECT_THAT(scraped, HasSubstr("\nrobot_syncd_records_refused_total{type=\"cron_task\"} 1\n"));
  EXPECT_THAT(scraped, HasSubstr("\nnode_textfile_scrape_error 0\n"));
  EXPECT_THAT(scraped, HasSubstr("node_textfile_mtime_seconds{file=\"" + file_.string() + "\"}"));

  // The directory goes under the running service: one error line, and the
  // service goes on; the watch stream it ends comes back, and so does the
  // file once the directory is back.
  fs::remove_all(prom_dir_);
  ASSERT_TRUE(cloud_->Ok("end"));
  EXPECT_THAT(syncd_->WaitForLine("cannot write the metrics file"),
              HasSubstr("[ERROR] cannot write the metrics file, trying again at each write: open " +
                        file_.string() + ".tmp: No such file or directory"));
  fs::create_directories(prom_dir_);
  ASSERT_TRUE(WaitForSample("robot_syncd_watch_reconnects_total 1")) << syncd_->Stderr();
  EXPECT_TRUE(WaitForSample("robot_syncd_watch_connected 1"));
  EXPECT_FALSE(syncd_->WaitForLine("is written again").empty());
}

}  // namespace
}  // namespace robotsync::testing
