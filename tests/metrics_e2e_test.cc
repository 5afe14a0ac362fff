// The metrics file of the real binary against cloudsim: its values follow
// what the service does, promtool accepts it, node_exporter's textfile
// collector serves it, and a directory that goes away costs one error line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e.h"
#include "http_get.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The body of GET http://127.0.0.1:<port>/metrics; empty when it fails.
std::string Scrape(int port) {
  return HttpGet("http://127.0.0.1:" + std::to_string(port) + "/metrics");
}

const char kTask[] =
    R"({"uuid":"11111111-1111-4111-8111-111111111111","robot_id":"robot-e2e","name":"mop","desc":"{}","cron":5})";
// The database refuses its desc: not JSON.
const char kRefusedTask[] =
    R"({"uuid":"22222222-2222-4222-8222-222222222222","robot_id":"robot-e2e","name":"bad","desc":"{not json"})";

class MetricsE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    prom_dir_ = fs::path(dir_) / "node-exporter";
    fs::create_directories(prom_dir_);
    file_ = prom_dir_ / "robot-syncd.prom";
  }

  // Waits, bounded, until the metrics file holds the sample line "line".
  bool WaitForSample(const std::string& line) {
    return Eventually([&] { return ReadFile(file_).find("\n" + line + "\n") != std::string::npos; },
                      std::chrono::seconds(40));
  }

  // The cloud with one stored cron task and one the database refuses, and
  // the service started against it; "down" makes the start-up sync fail.
  void Start(bool down = false) {
    StartCloud();
    ASSERT_TRUE(cloud_->Ok(std::string("put-quiet cron_task ") + kTask));
    ASSERT_TRUE(cloud_->Ok(std::string("put-quiet cron_task ") + kRefusedTask));
    if (down) {
      ASSERT_TRUE(cloud_->Ok("api-mode status 14 the service is unavailable"));
    }
    const std::string conf = WriteIdentity("robot-e2e", "mac-1", "mac-1@robot-e2e");
    StartSyncd(WriteConfig("[metrics]\nTextfile = " + file_.string() + "\n"), IdentityMounts(conf));
  }

  // Starts the service and waits for its first full sync to succeed.
  void StartSynced() {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForSample("robot_syncd_full_syncs_total{result=\"success\"} 1"))
        << syncd_->Stderr();
  }

  fs::path prom_dir_;
  fs::path file_;
};

TEST_F(MetricsE2eTest, AFailedSyncAndTheNextSuccessAreCounted) {
  ASSERT_NO_FATAL_FAILURE(Start(/*down=*/true));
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
}

TEST_F(MetricsE2eTest, PromtoolAcceptsTheFile) {
  ASSERT_NO_FATAL_FAILURE(StartSynced());
  ProcessOptions from_file;
  from_file.stdin_file = file_.string();
  const ProcessResult lint = RunProcess({"/usr/bin/promtool", "check", "metrics"}, from_file);
  EXPECT_TRUE(lint.exited && lint.exit_code == 0) << lint.out << lint.err;
}

TEST_F(MetricsE2eTest, AnEventsPullIsCounted) {
  ASSERT_NO_FATAL_FAILURE(StartSynced());
  ASSERT_TRUE(cloud_->Ok(std::string("put cron_task ") + kTask));
  EXPECT_TRUE(WaitForSample("robot_syncd_pulls_total{type=\"cron_task\",result=\"success\"} 1"));
  EXPECT_TRUE(WaitForSample("robot_syncd_events_total{type=\"incremental\"} 1"));
}

// node_exporter's textfile collector, alone, on loopback.
TEST_F(MetricsE2eTest, NodeExportersTextfileCollectorServesTheFile) {
  ASSERT_NO_FATAL_FAILURE(StartSynced());
  const int port = FreeTcpPort();
  BackgroundProcess exporter({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                              "--collector.textfile",
                              "--collector.textfile.directory=" + prom_dir_.string(),
                              "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  std::string scraped;
  ASSERT_TRUE(Eventually([&] {
    scraped = Scrape(port);
    return scraped.find("robot_syncd_build_info") != std::string::npos;
  }, std::chrono::seconds(10))) << exporter.Stderr();
  EXPECT_THAT(scraped, HasSubstr("\nrobot_syncd_full_syncs_total{result=\"success\"} 1\n"));
  EXPECT_THAT(scraped, HasSubstr("\nrobot_syncd_records_refused_total{type=\"cron_task\"} 1\n"));
  EXPECT_THAT(scraped, HasSubstr("\nnode_textfile_scrape_error 0\n"));
  EXPECT_THAT(scraped, HasSubstr("node_textfile_mtime_seconds{file=\"" + file_.string() + "\"}"));
}

// The directory goes under the running service: one error line, the
// service goes on, and the file comes back with the directory. The cloud
// ends the watch stream, so that the writes come at once (a dropped stream
// and its reconnection each ask for one) instead of at the write period.
TEST_F(MetricsE2eTest, ADirectoryThatGoesAwayCostsOneErrorLine) {
  ASSERT_NO_FATAL_FAILURE(StartSynced());
  ASSERT_TRUE(cloud_->Ok("wait-acks 1 20")) << syncd_->Stderr();
  fs::remove_all(prom_dir_);
  ASSERT_TRUE(cloud_->Ok("end"));
  EXPECT_THAT(syncd_->WaitForLine("cannot write the metrics file"),
              HasSubstr("[ERROR] cannot write the metrics file, trying again at each write: open " +
                        file_.string() + ".tmp: No such file or directory"));
  fs::create_directories(prom_dir_);
  EXPECT_TRUE(Eventually([&] { return fs::exists(file_); }, std::chrono::seconds(40)))
      << syncd_->Stderr();
  EXPECT_FALSE(syncd_->WaitForLine("is written again").empty());
}

TEST_F(MetricsE2eTest, AnEndedWatchStreamIsCountedAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartSynced());
  // The stream is open at the cloud's end (its opening acknowledgement
  // arrived) before the cloud ends it.
  ASSERT_TRUE(cloud_->Ok("wait-acks 1 20")) << syncd_->Stderr();
  ASSERT_TRUE(cloud_->Ok("end"));
  EXPECT_TRUE(WaitForSample("robot_syncd_watch_reconnects_total 1")) << syncd_->Stderr();
  EXPECT_TRUE(WaitForSample("robot_syncd_watch_connected 1"));
}

}  // namespace
}  // namespace robotsync::testing
