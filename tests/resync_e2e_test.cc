// A robot that heals itself. The resync: a robot whose change events never
// came, or whose row was changed behind the service's back, is healed by
// the next global sync ResyncInterval after the last, without a restart,
// and a resync that finds nothing changed writes no row and fetches no
// image body. The scrub: an image that rotted on the robot is found and
// fetched again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;

class ResyncE2eTest : public E2eTest {
 protected:
  ino_t Inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(ResyncE2eTest, ALostChangeAndARowChangedBehindTheServicesBackAreHealed) {
  StartCloud();
  const std::string prefix = "resync-" + std::to_string(::getpid()) + "/";
  for (const char* name : {"map.pgm", "orig.pgm", "thumb.pgm"}) {
    PutTestObject(SharedTestS3Endpoint(), prefix + name, std::string("P5 ") + name, dir_);
  }
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
  Put("cron_task", TaskJson(kT2, "robot-e2e", "sweep"));
  Put("cron_task", TaskJson(kT3, "robot-e2e", "dust"));
  Put("work_map", MapJson(kM1, "robot-e2e", prefix + "map.pgm", prefix + "orig.pgm",
                          prefix + "thumb.pgm"));
  StartWithIdentity(WriteSyncConfig(SharedTestS3Endpoint(), "",
                                    MetricsSection() + "[sync]\nResyncInterval = 1m\n"));
  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  const fs::path image = fs::path(dir_) / "maps" / kM1 / "map.pgm";
  ASSERT_TRUE(Eventually([&] { return fs::exists(image); })) << syncd_->Stderr();
  EXPECT_EQ(Metric("robot_syncd_resync_interval_seconds"), 60);

  // A change in the cloud whose event never came, and a row changed on
  // the robot by another program.
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop, changed in the cloud"), /*quiet=*/true);
  db_->Exec(std::string("UPDATE cron_task SET name = 'changed on the robot' WHERE uuid = '") +
            kT2 + "'");
  const auto t3 = db_->Query(std::string("SELECT * FROM cron_task WHERE uuid = '") + kT3 + "'");
  const auto m1 = db_->Query(std::string("SELECT * FROM work_map WHERE uuid = '") + kM1 + "'");
  const ino_t inode = Inode(image);
  const int64_t tasks_written = Metric("robot_syncd_rows_written_total{type=\"cron_task\"}");
  const int64_t maps_written = Metric("robot_syncd_rows_written_total{type=\"work_map\"}");
  const int64_t image_bytes = Metric("robot_syncd_image_bytes_total");

  // Within the interval and its jitter: 60 to 90 s after the first sync.
  ASSERT_TRUE(WaitForGlobalSyncsWithin(2, std::chrono::seconds(120))) << syncd_->Stderr();
  const auto name = [&](const char* uuid) {
    const auto rows = db_->Query(std::string("SELECT name FROM cron_task WHERE uuid = '") + uuid + "'");
    return rows.empty() ? std::string() : rows[0].at("name").value_or("");
  };
  EXPECT_EQ(name(kT1), "mop, changed in the cloud");
  EXPECT_EQ(name(kT2), "sweep");
  EXPECT_THAT(syncd_->Stderr(), ::testing::HasSubstr("global sync requested by resync"));
  // What did not change was not written again, and no image body came.
  EXPECT_EQ(db_->Query(std::string("SELECT * FROM cron_task WHERE uuid = '") + kT3 + "'"), t3);
  EXPECT_EQ(db_->Query(std::string("SELECT * FROM work_map WHERE uuid = '") + kM1 + "'"), m1);
  EXPECT_EQ(Metric("robot_syncd_rows_written_total{type=\"cron_task\"}"), tasks_written + 2);
  EXPECT_EQ(Metric("robot_syncd_rows_written_total{type=\"work_map\"}"), maps_written);
  EXPECT_EQ(Metric("robot_syncd_image_bytes_total"), image_bytes);
  EXPECT_EQ(Inode(image), inode);
}

// One byte of map.pgm changed behind the service's back, its times kept,
// so that nothing but its bytes differs: the next scrub finds it, and the
// image is fetched again and replaced.
TEST_F(ResyncE2eTest, ARottedImageIsFoundAndReplacedByTheScrub) {
  StartCloud();
  const std::string prefix = "scrub-" + std::to_string(::getpid()) + "/";
  const std::string object = "P5\n4 1\n255\nabcd, the map as the cloud has it";
  PutTestObject(SharedTestS3Endpoint(), prefix + "map.pgm", object, dir_);
  Put("work_map", MapJson(kM1, "robot-e2e", prefix + "map.pgm", "", ""));
  StartWithIdentity(WriteSyncConfig(
      SharedTestS3Endpoint(), "",
      MetricsSection() + "[map_path]\nScrubInterval = 2s\nScrubBytesPerSecond = 64M\n"));
  const fs::path image = fs::path(dir_) / "maps" / kM1 / "map.pgm";
  ASSERT_TRUE(Eventually([&] { return fs::exists(image); })) << syncd_->Stderr();
  ASSERT_TRUE(Eventually([&] {
    return Metric("robot_syncd_images_scrubbed_total{result=\"ok\"}") >= 1;
  })) << syncd_->Stderr();

  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  {
    std::fstream rot(image, std::ios::in | std::ios::out | std::ios::binary);
    rot.seekp(12);
    rot.put('X');
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
  ASSERT_NE(ReadFile(image), object);

  ASSERT_TRUE(Eventually([&] { return ReadFile(image) == object; }, std::chrono::seconds(60)))
      << syncd_->Stderr();
  EXPECT_NE(Inode(image), st.st_ino) << "replaced, as a download puts an image in place";
  // The metrics file is written every minute.
  EXPECT_TRUE(Eventually([&] {
    return Metric("robot_syncd_images_scrubbed_total{result=\"damaged\"}") == 1;
  }, std::chrono::seconds(90))) << ReadFile(MetricsFile());
  EXPECT_THAT(syncd_->Stderr(), ::testing::HasSubstr(std::string("[ERROR] scrub: map ") + kM1));
  EXPECT_THAT(cloud_->Command("requests"), ::testing::HasSubstr(std::string("work_map ") + kM1));
}

}  // namespace
}  // namespace robotsync::testing
