// The real robot-syncd with identity files at their fixed paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "e2e.h"

namespace robotsync::testing {
namespace {

using ::testing::HasSubstr;

class IdentityE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    Sh("openssl genrsa -out " + dir_ + "/key.pem 2048");
    Sh("openssl rsa -in " + dir_ + "/key.pem -RSAPublicKey_out -out " + dir_ + "/pubkey");
  }

  static void Sh(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  // The identity file for "robot_id" and "mac", signed over "signed_text".
  std::string WriteIdentity(const std::string& robot_id, const std::string& mac,
                            const std::string& signed_text) {
    const std::string text = dir_ + "/signed.txt";
    std::ofstream(text) << signed_text;
    Sh("openssl dgst -md5 -sign " + dir_ + "/key.pem -out " + dir_ + "/sig.bin " + text);
    Sh("openssl base64 -A -in " + dir_ + "/sig.bin -out " + dir_ + "/sig.b64");
    std::ifstream in(dir_ + "/sig.b64");
    std::string auth;
    std::getline(in, auth);
    const std::string path = dir_ + "/conf";
    std::ofstream(path) << "{\"RobotId\":\"" << robot_id << "\",\"Mac\":\"" << mac
                        << "\",\"Auth\":\"" << auth << "\"}";
    return path;
  }

  std::vector<Mount> IdentityMounts(const std::string& conf) {
    return {{conf, "/opt/brimcoil/data/resource/robot/conf"},
            {dir_ + "/pubkey", "/opt/system-brimcoil/brimcoil-rootfs-base/pubkey"}};
  }
};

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

TEST_F(IdentityE2eTest, ForgedIdentityAbortsBeforeConnecting) {
  StartCloud();
  const std::string conf = WriteIdentity("robot-e2e", "02:42:ac:11:00:02", "robot-e2e@02:42:ac:11:00:02");
  std::vector<Mount> mounts = IdentityMounts(conf);
  const auto r = RunProcess(SyncdCommand(WriteConfig(), mounts, E2eCerts().ca_cert), SyncdOptions());
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr("[PANIC] ErrorCode: 101300006, verify fail,err is "));
  EXPECT_EQ(cloud_->Command("streams"), "0\n");
}

TEST_F(IdentityE2eTest, MissingIdentityIsLoggedAndTheServiceConnects) {
  StartCloud();
  StartSyncd(WriteConfig());
  EXPECT_THAT(syncd_->WaitForLine("init robot config fail"),
              HasSubstr("[ERROR] init robot config fail,err is config file is not exist"));
  ASSERT_TRUE(cloud_->Ok("wait-acks 1 20"));
  EXPECT_EQ(cloud_->Command("acks"), "1 1 AckStatusUnknown -\n");
}

}  // namespace
}  // namespace robotsync::testing
