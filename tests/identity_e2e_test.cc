// The real robot-syncd with identity files at their fixed paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "e2e.h"

namespace robotsync::testing {
namespace {

using ::testing::HasSubstr;

using IdentityE2eTest = E2eTest;

// The first acknowledgement comes with the opening of the stream, so waiting for it ensures that
// the robot is listening before the event is sent. The second must name the event's number, 9, and
// both must carry the robot's id.
TEST_F(IdentityE2eTest, ValidIdentityIsCarriedInEveryAcknowledgement) {
  StartCloud();
  const std::string conf = WriteIdentity("robot-e2e", "02:42:ac:11:00:02", "02:42:ac:11:00:02@robot-e2e");
  StartSyncd(WriteConfig(), IdentityMounts(conf));
  ASSERT_TRUE(cloud_->Ok("wait-acks 1 20")) << syncd_->Stderr();
  ASSERT_TRUE(cloud_->Ok("event 2 9 cloud_cron_task 11111111-2222-3333-4444-555555555555"));
  ASSERT_TRUE(cloud_->Ok("wait-acks 2 20"));
  EXPECT_EQ(cloud_->Command("acks"),
            "1 1 AckStatusUnknown robot-e2e\n1 9 AckStatusAccepted robot-e2e\n");
  EXPECT_THAT(syncd_->Stderr(), ::testing::Not(HasSubstr("init robot config fail")));
}

// The same two values as in the valid identity, with the halves around the "@" exchanged. The
// process must die by SIGABRT, not exit, and the count of 0 streams shows that it did so before
// reaching the cloud.
TEST_F(IdentityE2eTest, ForgedIdentityAbortsBeforeConnecting) {
  StartCloud();
  const std::string conf = WriteIdentity("robot-e2e", "02:42:ac:11:00:02", "robot-e2e@02:42:ac:11:00:02");
  std::vector<Mount> mounts = IdentityMounts(conf);
  const auto r = RunProcess(SyncdCommand(WriteConfig(), mounts, SharedTestCerts().ca_cert), SyncdOptions());
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr("[PANIC] ErrorCode: 101300006, verify fail,err is "));
  EXPECT_EQ(cloud_->Command("streams"), "0\n");
}

TEST_F(IdentityE2eTest, MissingIdentityIsLoggedAndTheServiceConnects) {
  StartCloud();
  // No mounts are passed, so there is no identity file to find; the acknowledgement then shows "-"
  // in place of the id.
  StartSyncd(WriteConfig());
  EXPECT_THAT(syncd_->WaitForLine("init robot config fail"),
              HasSubstr("[ERROR] init robot config fail,err is config file is not exist"));
  ASSERT_TRUE(cloud_->Ok("wait-acks 1 20"));
  EXPECT_EQ(cloud_->Command("acks"), "1 1 AckStatusUnknown -\n");
}

}  // namespace
}  // namespace robotsync::testing
