// Map images over links and disks a robot really has: a link that drops,
// a process killed mid-download, a small file system, a strange ETag.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e.h"
#include "fault_proxy.h"
#include "images/image_file.h"
#include "object_server.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class DownloadE2eTest : public E2eTest {
 protected:
  // A map whose only image is "key".
  void PutMap(const std::string& uuid, const std::string& key, bool quiet = true) {
    Put("work_map", MapJson(uuid, "robot-e2e", key, "", ""), quiet);
  }
  ObjectServer objects_;
};

// A robot at the edge of Wi-Fi: every connection drops after 4 MiB. The
// 24 MiB image still arrives, each attempt going on from the last, and
// hardly more than the image crosses the link.
TEST_F(DownloadE2eTest, ALinkThatDropsEvery4MiBStillBringsA24MiBImage) {
  const std::string image = PatternImage(24 * kMiB, 7);
  objects_.Put("maps/big/map.pgm", image);
  FaultProxy link(objects_.endpoint());
  ASSERT_TRUE(link.ok());
  std::atomic<size_t> crossed{0};
  link.SetReplyTap([&](uint64_t, std::string_view bytes) { crossed += bytes.size(); });
  link.SetMode(FaultProxy::Mode::kCut, 4 * kMiB);
  StartCloud();
  PutMap(kM1, "maps/big/map.pgm");
  StartWithIdentity(WriteSyncConfig(link.address()));

  ASSERT_TRUE(WaitForFile(MapFile(kM1, "map.pgm"), image, 120)) << syncd_->Stderr();
  EXPECT_LE(crossed.load(), image.size() * 115 / 100);
  const std::vector<std::string> requests = objects_.requests();
  ASSERT_GE(requests.size(), 6u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_THAT(ObjectServer::Header(requests[i], "Range"), ::testing::StartsWith("bytes="))
        << "attempt " << i + 1 << " asked for the whole object again";
    EXPECT_EQ(ObjectServer::Header(requests[i], "If-Match"), objects_.Etag("maps/big/map.pgm"));
  }
  EXPECT_FALSE(fs::exists(MapFile(kM1, "tmp_map.pgm")));
}

// The service killed (SIGKILL, as a power cut ends it) in the middle of a
// slow download: after the restart it asks only for what it had not
// flushed, and the image comes out whole.
TEST_F(DownloadE2eTest, AServiceKilledMidDownloadGoesOnAfterItsRestart) {
  const std::string image = PatternImage(24 * kMiB, 11);
  objects_.Put("maps/big/map.pgm", image);
  StartCloud();
  PutMap(kM1, "maps/big/map.pgm");
  // 2 MiB a second: the first flushes come after two seconds and more.
  const std::string config =
      WriteSyncConfig(objects_.endpoint(), ",\"MaxBytesPerSecond\":" + std::to_string(2 * kMiB));
  StartWithIdentity(config);
  const fs::path tmp = MapFile(kM1, "tmp_map.pgm");
  int64_t kept = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::optional<ImageState> s = ReadImageState(tmp.string());
        kept = s && s->partial() ? s->kept : 0;
        return kept >= static_cast<int64_t>(8 * kMiB);
      },
      std::chrono::seconds(60)))
      << syncd_->Stderr();
  syncd_->Kill(SIGKILL);
  const size_t before_restart = objects_.requests().size();

  StartWithIdentity(WriteSyncConfig(objects_.endpoint()));
  ASSERT_TRUE(WaitForFile(MapFile(kM1, "map.pgm"), image, 60)) << syncd_->Stderr();
  const std::vector<std::string> requests = objects_.requests();
  ASSERT_GT(requests.size(), before_restart);
  const std::string& resumed = requests[before_restart];
  const std::string range = ObjectServer::Header(resumed, "Range");
  ASSERT_THAT(range, ::testing::StartsWith("bytes=")) << resumed;
  EXPECT_GE(std::stoll(range.substr(6)), kept) << "it went on from the flushed bytes at least";
  EXPECT_FALSE(ObjectServer::Header(resumed, "If-Match").empty());
  EXPECT_FALSE(fs::exists(tmp));
}

// A small disk: five maps of 16 MiB on a 64 MiB file system, with the
// default reserve of 5 %. Three fit; the fourth is refused before its body
// is written, with an error that names the free space and the reserve, and
// no temporary file is left. The rows are stored all the same.
TEST_F(DownloadE2eTest, DownloadsKeepTheFreeSpaceReserve) {
  const fs::path maps = fs::path(dir_) / "maps";
  fs::create_directories(maps);
  ASSERT_EQ(::mount("tmpfs", maps.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{maps.string()};

  const char* const uuids[] = {"aaaaaaaa-0001-4111-8111-111111111111",
                               "aaaaaaaa-0002-4111-8111-111111111111",
                               "aaaaaaaa-0003-4111-8111-111111111111",
                               "aaaaaaaa-0004-4111-8111-111111111111",
                               "aaaaaaaa-0005-4111-8111-111111111111"};
  StartCloud();
  for (int i = 0; i < 5; ++i) {
    const std::string key = "maps/m" + std::to_string(i) + "/map.pgm";
    objects_.Put(key, PatternImage(16 * kMiB, 3 + i));
    PutMap(uuids[i], key);
  }
  const std::string metrics = dir_ + "/robot-syncd.prom";
  StartWithIdentity(WriteSyncConfig(objects_.endpoint(), "", "[metrics]\nTextfile = " + metrics + "\n"));

  const std::string line = syncd_->WaitForLine("ErrorCode: 101300004", 60);
  ASSERT_FALSE(line.empty()) << syncd_->Stderr();
  EXPECT_THAT(line, HasSubstr("[ERROR] "));
  EXPECT_THAT(line, HasSubstr("no space for " + dir_ + "/maps/"));
  EXPECT_THAT(line, HasSubstr("its file system has "));
  EXPECT_THAT(line, HasSubstr("less than the reserve of 3.2 MiB (KeepFree 5%)"));
  ASSERT_TRUE(WaitForRows("SELECT * FROM work_map", 5));
  int images = 0;
  for (const char* uuid : uuids) {
    images += fs::exists(MapFile(uuid, "map.pgm"));
    EXPECT_FALSE(fs::exists(MapFile(uuid, "tmp_map.pgm"))) << uuid;
  }
  EXPECT_EQ(images, 3);
  struct statvfs st;
  ASSERT_EQ(::statvfs(maps.c_str(), &st), 0);
  EXPECT_GE(static_cast<double>(st.f_bfree) * st.f_frsize, 0.05 * 64 * kMiB);
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(metrics).find("robot_syncd_image_downloads_total{result=\"no_space\"} ") !=
               std::string::npos &&
           ReadFile(metrics).find("robot_syncd_image_downloads_total{result=\"no_space\"} 0\n") ==
               std::string::npos;
  })) << ReadFile(metrics);
  syncd_.reset();
}

// An ETag of bytes that are not UTF-8 once ended the process, again after
// every restart. Now the image arrives, the service runs on, and the next
// pull fetches the image whole rather than keep such an ETag.
TEST_F(DownloadE2eTest, AStrangeETagNeitherEndsTheServiceNorIsKept) {
  objects_.Put("maps/m/map.pgm", "P5\n1 1\n255\nx", "\"\xff\xfe" "abc\"");
  StartCloud();
  PutMap(kM1, "maps/m/map.pgm");
  StartWithIdentity(WriteSyncConfig(objects_.endpoint()));
  const fs::path image = MapFile(kM1, "map.pgm");
  ASSERT_TRUE(WaitForFile(image, "P5\n1 1\n255\nx", 30)) << syncd_->Stderr();
  // Each event's pull asks for the image whole and puts it in place anew
  // (a new inode). The pull engine runs one pull at a time, so the second
  // event's request also shows that the first event's pull ended.
  for (int event = 1; event <= 2; ++event) {
    SCOPED_TRACE(event);
    const size_t first = objects_.requests().size();
    struct stat before {};
    ASSERT_EQ(::stat(image.c_str(), &before), 0);
    PutMap(kM1, "maps/m/map.pgm", /*quiet=*/false);
    ASSERT_TRUE(Eventually([&] { return objects_.requests().size() > first; }))
        << syncd_->Stderr();
    EXPECT_EQ(ObjectServer::Header(objects_.requests()[first], "If-None-Match"), "");
    ASSERT_TRUE(Eventually([&] {
      struct stat now {};
      return ::stat(image.c_str(), &now) == 0 && now.st_ino != before.st_ino;
    }, std::chrono::seconds(30))) << syncd_->Stderr();
  }
  EXPECT_TRUE(syncd_->Running()) << "the service ended";
  EXPECT_THAT(syncd_->Stderr(), ::testing::Not(HasSubstr("[PANIC]")));
}

}  // namespace
}  // namespace robotsync::testing
