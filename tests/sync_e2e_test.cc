// The whole job: robot-syncd with cloudsim, MariaDB and the S3 server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e.h"
#include "pull/listing_reader.h"
#include "rpc/grpc_util.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string S3Endpoint() { return SharedTestS3Endpoint(); }

class SyncE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    // The pid tells test processes apart and the random number the tests within one, as in
    // "e2e-4242-1804289383/", so that object keys do not collide on the server.
    prefix_ = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + "/";
  }

  void Upload(const std::string& key, const std::string& content) {
    PutTestObject(S3Endpoint(), key, content, dir_);
  }

  std::string prefix_;
};

// Follows rows through a failed first sync, a later successful one and a single change. The third
// task names another robot, so exactly two rows are expected.
TEST_F(SyncE2eTest, CronTasksReachTheDatabaseAndFollowChanges) {
  StartCloud();
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
  Put("cron_task", TaskJson(kT2, "robot-e2e", "sweep"));
  Put("cron_task", TaskJson(kT3, "robot-other", "not ours"));
  // Stopped before the service starts, so that its first sync is certain to meet a dead API.
  ASSERT_TRUE(cloud_->Ok("api-stop"));
  StartWithIdentity(WriteSyncConfig(S3Endpoint()));

  // The start-up global sync fails while the API service is down ...
  EXPECT_THAT(syncd_->WaitForLine("try to reconnect apiserver"),
              HasSubstr("[WARN] connection error, try to reconnect apiserver !!!"));
  EXPECT_THAT(syncd_->WaitForLine("ErrorCode: 10130000"), HasSubstr("connection error"));
  // Checked after the error line was seen: the failed sync must have left the table empty.
  EXPECT_TRUE(db_->Query("SELECT * FROM cron_task").empty());
  // ... and a later one brings the database up to date.
  ASSERT_TRUE(cloud_->Ok("api-start"));
  ASSERT_TRUE(WaitForRows("SELECT * FROM cron_task", 2)) << syncd_->Stderr();
  // Ordered by uuid, because the checks below go by row index.
  auto rows = db_->Query("SELECT uuid, name, robot_id, id FROM cron_task ORDER BY uuid");
  EXPECT_EQ(rows[0].at("uuid"), kT1);
  EXPECT_EQ(rows[0].at("name"), "mop");
  EXPECT_EQ(rows[1].at("uuid"), kT2);
  EXPECT_EQ(rows[1].at("robot_id"), "robot-e2e");

  // A change and its event: the row follows, pulled by its own listing, or
  // by a global sync when the event arrived during one (a slow build).
  const size_t requests_before = cloud_->Command("requests").size();
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop twice"), /*quiet=*/false);
  ASSERT_TRUE(WaitForRows("SELECT * FROM cron_task WHERE name = 'mop twice'", 1))
      << syncd_->Stderr();
  // Still two rows: the change updated its row and did not add another.
  EXPECT_EQ(db_->Query("SELECT * FROM cron_task").size(), 2u);
  // Cuts off the part of the log read before the change, so that an earlier request cannot satisfy
  // the check.
  const std::string requests_after = cloud_->Command("requests").substr(requests_before);
  EXPECT_THAT(requests_after, AnyOf(HasSubstr("cron_task " + std::string(kT1) + "\n"),
                                    HasSubstr("cron_task -\n")));
}

// Covers a complete map, another robot's map and one with two images that cannot be fetched, then
// replaces one image while the service runs.
TEST_F(SyncE2eTest, WorkMapsAndTheirImages) {
  StartCloud();
  Upload(prefix_ + "m1/map.pgm", "P5\n2 1\n255\nab");
  Upload(prefix_ + "m1/orig.pgm", "P5\n2 1\n255\ncd");
  Upload(prefix_ + "m1/thumb.pgm", "P5\n1 1\n255\ne");
  Upload(prefix_ + "m3/map.pgm", "P5\n1 1\n255\nf");
  Put("work_map", MapJson(kM1, "robot-e2e", prefix_ + "m1/map.pgm", prefix_ + "m1/orig.pgm",
                          prefix_ + "m1/thumb.pgm"));
  Put("work_map", MapJson(kM2, "robot-other", prefix_ + "m1/map.pgm", "", ""));
  // Upper-case UUID, a missing original and no thumbnail.
  std::string upper = kM3;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  Put("work_map", MapJson(upper, "robot-e2e", prefix_ + "m3/map.pgm", prefix_ + "m3/none.pgm", ""));
  StartWithIdentity(WriteSyncConfig(S3Endpoint(), "", MetricsSection()));

  // Rows alone do not show that the images are in place, since a row can exist although its
  // download failed; so the sync is awaited first.
  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  ASSERT_TRUE(WaitForRows("SELECT * FROM work_map", 2));
  const fs::path maps = dir_ + "/maps";
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(maps)) dirs.push_back(e.path().filename());
  // Directory order is unspecified, hence the sort. The exact comparison also shows that kM2, the
  // other robot's map, got no directory, and that the upper-case UUID ended up under kM3's own
  // spelling.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{kM1, kM3}));
  EXPECT_EQ(ReadFile(maps / kM1 / "map.pgm"), "P5\n2 1\n255\nab");
  // The second image, uploaded as orig.pgm, is stored as usemap.pgm.
  EXPECT_EQ(ReadFile(maps / kM1 / "usemap.pgm"), "P5\n2 1\n255\ncd");
  EXPECT_EQ(ReadFile(maps / kM1 / "thumbnail.pgm"), "P5\n1 1\n255\ne");
  std::vector<std::string> m3;
  for (const auto& e : fs::directory_iterator(maps / kM3)) m3.push_back(e.path().filename());
  // The failed downloads must leave neither an empty file nor a partial one beside map.pgm.
  EXPECT_EQ(m3, std::vector<std::string>{"map.pgm"});
  // The two failures differ: none.pgm was named but never uploaded, while the thumbnail had an
  // empty key.
  EXPECT_THAT(syncd_->Stderr(), HasSubstr("Download usemap.pgm err:NoSuchKey"));
  EXPECT_THAT(syncd_->Stderr(), HasSubstr("Download thumbnail.pgm err:InvalidParameter"));

  // A changed map arrives with its event and replaces map.pgm.
  Upload(prefix_ + "m1/map2.pgm", "P5\n2 1\n255\nzz");
  // Sent only after map2.pgm is uploaded, because the event may start the download at once.
  Put("work_map", MapJson(kM1, "robot-e2e", prefix_ + "m1/map2.pgm", prefix_ + "m1/orig.pgm",
                          prefix_ + "m1/thumb.pgm"), /*quiet=*/false);
  // Polls for up to 300 times 100 ms, about 30 seconds, and stops as soon as the new content is
  // there; the check below reports a time-out.
  for (int i = 0; i < 300 && ReadFile(maps / kM1 / "map.pgm") != "P5\n2 1\n255\nzz"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadFile(maps / kM1 / "map.pgm"), "P5\n2 1\n255\nzz");
  std::vector<std::string> m1;
  for (const auto& e : fs::directory_iterator(maps / kM1)) m1.push_back(e.path().filename());
  std::sort(m1.begin(), m1.end());
  // Exactly three names, so the replacement left no temporary file behind.
  EXPECT_EQ(m1, (std::vector<std::string>{"map.pgm", "thumbnail.pgm", "usemap.pgm"}));
}

// What a pull learnt of each image outlives the process: after a restart
// with nothing changed, the global sync asks the object store and leaves
// every image file as it was.
TEST_F(SyncE2eTest, ARestartWithNothingChangedRewritesNoImage) {
  StartCloud();
  Upload(prefix_ + "m1/map.pgm", "P5\n2 1\n255\nab");
  Upload(prefix_ + "m1/orig.pgm", "P5\n2 1\n255\ncd");
  Upload(prefix_ + "m1/thumb.pgm", "P5\n1 1\n255\ne");
  Put("work_map", MapJson(kM1, "robot-e2e", prefix_ + "m1/map.pgm", prefix_ + "m1/orig.pgm",
                          prefix_ + "m1/thumb.pgm"));
  const std::string config = WriteSyncConfig(S3Endpoint(), "", MetricsSection());
  StartWithIdentity(config);
  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  const fs::path dir = fs::path(dir_) / "maps" / kM1;
  const char* const images[] = {"map.pgm", "usemap.pgm", "thumbnail.pgm"};
  // A rewritten image would hold the same bytes, so content cannot reveal it; a new file renamed
  // over the old one shows by its inode number.
  std::map<std::string, ino_t> inodes;
  for (const char* name : images) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    inodes[name] = st.st_ino;
  }

  // The first process goes before the second starts. The configuration is the same, so the second
  // finds the first one's map directory and database.
  syncd_.reset();
  StartWithIdentity(config);
  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  for (const char* name : images) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, inodes[name]) << name << " was written again";
  }
  EXPECT_EQ(ReadFile(dir / "map.pgm"), "P5\n2 1\n255\nab");
}

// What the cloud sends for one type, however bad, costs only that record,
// or that type's listing: every other record lands, the work maps included.
TEST_F(SyncE2eTest, ABadRecordOrASickTypeCostsOnlyItself) {
  struct Case {
    const char* name;
    std::string second_task;  // the payload listed between two good tasks
    const char* mode;         // cloudsim's API mode
    std::vector<std::string> want_tasks;
    bool want_sync_ok;
    int want_skipped;
    const char* skip_reason = "undecodable";
  };
  std::string task2 = TaskJson(kT2, "robot-e2e", "second");
  task2.pop_back();
  const Case cases[] = {
      {"a name that is not UTF-8", TaskJson(kT2, "robot-e2e", "bad \xff\xfe"), "normal",
       {kT1, kT3}, true, 1},
      {"a number out of range", task2 + ",\"cron\":18446744073709551616}", "normal",
       {kT1, kT3}, true, 1},
      {"a cron listing that ends before its total", TaskJson(kT2, "robot-e2e", "second"),
       "end-early 2", {kT1, kT2}, false, 0},
      {"a record larger than a record may be",
       TaskJson(kT2, "robot-e2e", std::string(kLargestRecord, 'x')), "normal", {kT1, kT3}, true,
       1, "too_large"},
      // gRPC cannot go on after it: the cron listing fails there, and the
      // work maps are still listed (the client's own refusal is no busy
      // server's pushback).
      {"an element larger than the channel takes",
       TaskJson(kT2, "robot-e2e", std::string(size_t{kLargestMessage}, 'x')), "normal", {kT1},
       false, 1, "too_large"},
  };
  Upload(prefix_ + "m1/map.pgm", "P5\n1 1\n255\na");
  const fs::path map_file = fs::path(dir_) / "maps" / kM1 / "map.pgm";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncd_.reset();
    std::error_code ignored;
    fs::remove_all(fs::path(dir_) / "cloud", ignored);
    fs::remove_all(fs::path(dir_) / "maps", ignored);
    db_->Exec("DELETE FROM cron_task");
    db_->Exec("DELETE FROM work_map");
    StartCloud();
    Put("cron_task", TaskJson(kT1, "robot-e2e", "first"));
    Put("cron_task", TaskJson(kT3, "robot-e2e", "third"));
    // Written as the cloud holds it: the record's own bytes, whatever they are.
    std::ofstream(fs::path(dir_) / "cloud" / "cron_task" / (std::string(kT2) + ".json"),
                  std::ios::binary) << c.second_task;
    Put("work_map", MapJson(kM1, "robot-e2e", prefix_ + "m1/map.pgm", "", ""));
    ASSERT_TRUE(cloud_->Ok(std::string("api-mode ") + c.mode));
    StartWithIdentity(WriteSyncConfig(S3Endpoint(), "", MetricsSection()));

    ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
    ASSERT_TRUE(Eventually([&] { return fs::exists(map_file); })) << syncd_->Stderr();
    EXPECT_EQ(db_->Query("SELECT * FROM work_map").size(), 1u);
    std::vector<std::string> tasks;
    for (const auto& row : db_->Query("SELECT uuid FROM cron_task ORDER BY uuid")) {
      tasks.push_back(row.at("uuid").value_or(""));
    }
    EXPECT_EQ(tasks, c.want_tasks);
    const std::string metrics = ReadFile(MetricsFile());
    EXPECT_THAT(metrics, HasSubstr(std::string("robot_syncd_full_syncs_total{result=\"") +
                                   (c.want_sync_ok ? "success" : "failure") + "\"} 1\n"));
    EXPECT_THAT(metrics, HasSubstr(std::string("robot_syncd_records_skipped_total{type=\"cron_task\","
                                               "reason=\"") + c.skip_reason + "\"} " +
                                   std::to_string(c.want_skipped) + "\n"));
  }
}

// The object-storage settings swapped for a FIFO while the service runs
// cost the downloads of that time, not the engine: the refusal comes at
// once (an open that waited for a writer would never return), and the rows
// still land. (That a good file put back is used again is SettingsFile's
// test: here it would wait out the minute between two global syncs.)
TEST_F(SyncE2eTest, SettingsSwappedForAFifoWhileRunningCostOnlyTheDownloads) {
  StartCloud();
  Upload(prefix_ + "m1/map.pgm", "P5\n1 1\n255\na");
  Upload(prefix_ + "m2/map.pgm", "P5\n1 1\n255\nb");
  Put("work_map", MapJson(kM1, "robot-e2e", prefix_ + "m1/map.pgm", "", ""));
  StartWithIdentity(WriteSyncConfig(S3Endpoint(), "", MetricsSection()));
  const fs::path maps = fs::path(dir_) / "maps";
  ASSERT_TRUE(Eventually([&] { return fs::exists(maps / kM1 / "map.pgm"); })) << syncd_->Stderr();

  const std::string settings = dir_ + "/s3.json";
  fs::rename(settings, settings + ".kept");
  ASSERT_EQ(::mkfifo(settings.c_str(), 0644), 0);
  Put("work_map", MapJson(kM2, "robot-e2e", prefix_ + "m2/map.pgm", "", ""), /*quiet=*/false);
  EXPECT_THAT(syncd_->WaitForLine("a FIFO, not a regular file"), HasSubstr("load config conf failed"));
  ASSERT_TRUE(WaitForRows(std::string("SELECT * FROM work_map WHERE uuid = '") + kM2 + "'", 1))
      << syncd_->Stderr();
  EXPECT_FALSE(fs::exists(maps / kM2 / "map.pgm"));
  EXPECT_THAT(syncd_->WaitForLine("start global sync, sleep a while"),
              HasSubstr("globalReset's interval is less than 60"))
      << "the engine did not go on to the global sync its failed pull asks for";
}

// The row and the image are separate steps: with no object store the row must still arrive, and no
// map.pgm may appear.
TEST_F(SyncE2eTest, UnreachableObjectStorageFailsThePullAfterTheRow) {
  StartCloud();
  Put("work_map", MapJson(kM1, "robot-e2e", prefix_ + "m1/map.pgm", "", ""));
  // A loopback port on which this test starts no server.
  StartWithIdentity(WriteSyncConfig("127.0.0.1:" + std::to_string(FreeTcpPort())));
  // Awaited first, so that the missing file below is the result of a failed download and not of
  // one still to come.
  EXPECT_THAT(syncd_->WaitForLine("ErrorCode: 101300004"), HasSubstr("RequestError"));
  ASSERT_TRUE(WaitForRows("SELECT * FROM work_map", 1));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "maps" / kM1 / "map.pgm"));
}

}  // namespace
}  // namespace robotsync::testing
