// Map images on a metered link: NetworkManager (stood in on a private bus
// that a real dbus-daemon carries) says the link is metered, and with
// [map_path] OnMetered wait the service keeps the rows in step but leaves
// the images until the link is unmetered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e.h"
#include "fake_network_manager.h"
#include "fault_proxy.h"
#include "notify_socket.h"
#include "object_server.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class MeteredE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    bus_ = std::make_unique<PrivateBus>(dir_);
    syncd_env_["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
  }
  void TearDown() override {
    syncd_.reset();
    nm_.reset();
    bus_.reset();
    E2eTest::TearDown();
  }
  ProcessResult Verify(const std::string& config) {
    std::vector<Mount> mounts = IdentityMounts(dir_ + "/conf");
    mounts.push_back({SharedTestCerts().ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
    return RunProcess(InMountNamespace(mounts, {ROBOT_SYNCD_PATH, "-verify", "-c", config}),
                      SyncdOptions());
  }

  ObjectServer objects_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeNetworkManager> nm_;
};

// A hand-over (NetworkManager announces a new primary connection) while
// the old connections are frozen: both cloud channels are on new ones in
// seconds, not at the next keepalive, and the watch stream's end is counted
// as a link change.
TEST_F(MeteredE2eTest, ANewPrimaryConnectionMakesBothCloudConnectionsAnew) {
  NotifySocket notify(dir_);
  syncd_env_["NOTIFY_SOCKET"] = notify.path();
  nm_ = std::make_unique<FakeNetworkManager>(bus_->address(), 2);
  StartCloud();
  FaultProxy watch(cloud_->address());
  FaultProxy api(cloud_->api_address());
  ASSERT_TRUE(watch.ok() && api.ok());
  const auto via = [](const FaultProxy& p) {
    return "localhost:" + p.address().substr(p.address().rfind(':') + 1);
  };
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
  SyncdSetup setup = SetupWith(MetricsSection());
  setup.watch_address = via(watch);
  setup.api_address = via(api);
  setup.s3_settings = WriteS3Settings(dir_ + "/s3.json", objects_.endpoint());
  StartWithIdentity(WriteSyncdConfig(setup));
  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  ASSERT_TRUE(WaitForRows("SELECT * FROM cron_task", 1));
  ASSERT_EQ(watch.connections(), 1u);
  ASSERT_EQ(api.connections(), 1u);

  watch.FreezeOpenConnections();
  api.FreezeOpenConnections();
  const auto handed_over = std::chrono::steady_clock::now();
  nm_->SetPrimaryConnection("/org/freedesktop/NetworkManager/ActiveConnection/2");
  ASSERT_TRUE(cloud_->Ok("wait-streams 2 15")) << syncd_->Stderr();
  EXPECT_TRUE(Eventually([&] { return watch.connections() == 2 && api.connections() == 2; },
                         std::chrono::seconds(15)))
      << watch.connections() << " watch and " << api.connections() << " API connections";
  EXPECT_LT(std::chrono::steady_clock::now() - handed_over, std::chrono::seconds(15));
  EXPECT_TRUE(Eventually([&] {
    return Metric("robot_syncd_stream_ends_total{channel=\"watch\",reason=\"link_change\"}") == 1;
  })) << ReadFile(MetricsFile());
  // The status line says when, with the date and its zone.
  EXPECT_TRUE(notify.WaitFor("; last stream lost 20")) << notify.Seen();
  EXPECT_TRUE(notify.WaitFor(" (link_change)")) << notify.Seen();
}

// Metered before the start: the rows land and the global sync succeeds,
// no image is asked for, the metrics, the status line and -verify say why;
// once the link is unmetered the image arrives and the metrics file says so
// at once.
TEST_F(MeteredE2eTest, MeteredFromTheStartTheRowsSyncAndTheImagesWait) {
  NotifySocket notify(dir_);
  syncd_env_["NOTIFY_SOCKET"] = notify.path();
  const std::string image = PatternImage(kMiB, 5);
  objects_.Put("maps/m/map.pgm", image);
  nm_ = std::make_unique<FakeNetworkManager>(bus_->address(), 3);  // guess-yes
  StartCloud();
  Put("work_map", MapJson(kM1, "robot-e2e", "maps/m/map.pgm", "", ""));
  const std::string config = WriteSyncConfig(objects_.endpoint(), "",
                                             MetricsSection() + "[map_path]\nOnMetered = wait\n");
  StartWithIdentity(config);

  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  EXPECT_EQ(Metric("robot_syncd_full_syncs_total{result=\"success\"}"), 1);
  EXPECT_TRUE(WaitForRows("SELECT * FROM work_map", 1));
  EXPECT_EQ(Metric("robot_syncd_link_metered"), 1);
  EXPECT_EQ(Metric("robot_syncd_image_downloads_total{result=\"deferred\"}"), 1);
  EXPECT_TRUE(objects_.requests().empty()) << "nothing is asked for on a metered link";
  EXPECT_FALSE(fs::exists(MapFile(kM1, "map.pgm")));
  EXPECT_TRUE(notify.WaitFor("; queue 0; link metered: images of 1 maps wait for an unmetered link"))
      << notify.Seen();

  const ProcessResult verified = Verify(config);
  EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("map images: owed: the link is metered and [map_path] "
                                      "OnMetered is wait"));

  nm_->SetMetered(2);
  EXPECT_TRUE(Eventually([&] { return Metric("robot_syncd_link_metered") == 0; },
                         std::chrono::seconds(5)))
      << "written at once";
  ASSERT_TRUE(WaitForFile(MapFile(kM1, "map.pgm"), image, 30)) << syncd_->Stderr();
}

// The link turns metered in the middle of a download: the body stops at
// once, and once the link is unmetered it goes on from where it stopped;
// hardly more than the image crosses the link in all.
TEST_F(MeteredE2eTest, ADownloadStoppedByAMeteredLinkGoesOnWithARange) {
  const std::string image = PatternImage(16 * kMiB, 9);
  objects_.Put("maps/m/map.pgm", image);
  FaultProxy link(objects_.endpoint());
  ASSERT_TRUE(link.ok());
  link.SetSendBuffer(64 << 10);
  std::atomic<size_t> crossed{0};
  link.SetReplyTap([&](uint64_t, std::string_view bytes) { crossed += bytes.size(); });
  nm_ = std::make_unique<FakeNetworkManager>(bus_->address(), 2);
  StartCloud();
  Put("work_map", MapJson(kM1, "robot-e2e", "maps/m/map.pgm", "", ""));
  StartWithIdentity(WriteSyncConfig(link.address(), ",\"MaxBytesPerSecond\":" + std::to_string(4 * kMiB),
                                    MetricsSection() + "[map_path]\nOnMetered = wait\n"));
  ASSERT_TRUE(Eventually([&] { return crossed.load() >= 4 * kMiB; })) << syncd_->Stderr();
  nm_->SetMetered(1);
  ASSERT_TRUE(Eventually([&] { return Metric("robot_syncd_link_metered") == 1; },
                         std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t stopped_at = crossed.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(crossed.load(), stopped_at) << "nothing more crosses while metered";
  EXPECT_LT(stopped_at, image.size());
  EXPECT_FALSE(fs::exists(MapFile(kM1, "map.pgm")));
  ASSERT_EQ(objects_.requests().size(), 1u);

  nm_->SetMetered(2);
  ASSERT_TRUE(WaitForFile(MapFile(kM1, "map.pgm"), image, 60)) << syncd_->Stderr();
  const std::vector<std::string> requests = objects_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string range = ObjectServer::Header(requests[1], "Range");
  ASSERT_THAT(range, ::testing::StartsWith("bytes=")) << requests[1];
  EXPECT_GT(std::stoll(range.substr(6)), 0);
  EXPECT_LE(crossed.load(), image.size() * 105 / 100)
      << "stopped at " << stopped_at << ", went on from " << range;
}

}  // namespace
}  // namespace robotsync::testing
