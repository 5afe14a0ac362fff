// A busy cloud asks its clients to slow down: the API in a trailer or in
// the status's details, object storage with 503 SlowDown and Retry-After.
// The service waits at least as long as it was asked before it asks again,
// and counts each request that was pushed back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "e2e.h"
#include "object_server.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

class BusyCloudE2eTest : public E2eTest {
 protected:
  // The cloud's times (ms) of its listings so far.
  std::vector<int64_t> ListingTimes() {
    std::vector<int64_t> out;
    std::istringstream lines(cloud_->Command("request-times"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line != "ok") out.push_back(std::atoll(line.c_str()));
    }
    return out;
  }
  ObjectServer objects_;
};

TEST_F(BusyCloudE2eTest, TheNextListingWaitsAsLongAsTheApiAsked) {
  for (const char* mode : {"pushback 8 3000", "retry-info 8 3000"}) {
    SCOPED_TRACE(mode);
    syncd_.reset();
    db_->Exec("DELETE FROM cron_task");
    StartCloud();
    Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
    ASSERT_TRUE(cloud_->Ok(std::string("api-mode ") + mode));
    StartWithIdentity(WriteSyncConfig(objects_.endpoint(), "", MetricsSection()));
    ASSERT_TRUE(Eventually([&] { return ListingTimes().size() >= 1; })) << syncd_->Stderr();
    ASSERT_TRUE(cloud_->Ok("api-mode normal"));
    ASSERT_TRUE(WaitForRows("SELECT * FROM cron_task", 1)) << syncd_->Stderr();
    const std::vector<int64_t> times = ListingTimes();
    ASSERT_GE(times.size(), 2u) << cloud_->Command("request-times") << syncd_->Stderr();
    EXPECT_GE(times[1] - times[0], 3000) << "asked again before the pushback ended";
    ASSERT_TRUE(Eventually([&] {
      return Metric("robot_syncd_server_pushback_total{source=\"api\"}") == 1;
    })) << ReadFile(MetricsFile());
  }
}

TEST_F(BusyCloudE2eTest, TheNextDownloadWaitsAsLongAsObjectStorageAsked) {
  objects_.Put("maps/m1/map.pgm", "P5 busy");
  objects_.SetRefusal("503 Slow Down", "SlowDown", "Retry-After: 3\r\n");
  StartCloud();
  Put("work_map", MapJson(kM1, "robot-e2e", "maps/m1/map.pgm", "", ""));
  StartWithIdentity(WriteSyncConfig(objects_.endpoint(), "", MetricsSection()));
  ASSERT_TRUE(Eventually([&] { return !objects_.requests().empty(); })) << syncd_->Stderr();
  objects_.SetRefusal("");
  const fs::path image = fs::path(dir_) / "maps" / kM1 / "map.pgm";
  ASSERT_TRUE(Eventually([&] { return fs::exists(image); })) << syncd_->Stderr();
  EXPECT_EQ(ReadFile(image), "P5 busy");
  const auto times = objects_.request_times();
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], milliseconds(3000)) << "asked again before Retry-After ended";
  ASSERT_TRUE(Eventually([&] {
    return Metric("robot_syncd_server_pushback_total{source=\"s3\"}") == 1;
  })) << ReadFile(MetricsFile());
  EXPECT_THAT(syncd_->Stderr(), HasSubstr("object storage asked to slow down"));
}

}  // namespace
}  // namespace robotsync::testing
