// The real robot-syncd against cloudsim's watch service over TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "e2e.h"

namespace robotsync::testing {
namespace {

using ::testing::HasSubstr;

using WatchE2eTest = E2eTest;

TEST_F(WatchE2eTest, ConnectsAcknowledgesAndReconnects) {
  StartCloud();
  StartSyncd(WriteConfig());
  ASSERT_TRUE(cloud_->Ok("wait-acks 1 20")) << syncd_->Stderr();
  // Connecting alone yields one acknowledgement, before any event is sent. Waiting for the count
  // first keeps this exact comparison from racing the service.
  EXPECT_EQ(cloud_->Command("acks"), "1 1 AckStatusUnknown -\n");

  ASSERT_TRUE(cloud_->Ok("event 1 42 cloud_cron_task -"));
  ASSERT_TRUE(cloud_->Ok("wait-acks 2 20"));
  // The 42 given to the event command comes back in the second line, now with status Accepted.
  EXPECT_EQ(cloud_->Command("acks"), "1 1 AckStatusUnknown -\n1 42 AckStatusAccepted -\n");

  ASSERT_TRUE(cloud_->Ok("end"));
  EXPECT_THAT(syncd_->WaitForLine("failed to startWatch,try to reconnect. err is "),
              HasSubstr("[WARN] failed to startWatch,try to reconnect. err is EOF"));
  ASSERT_TRUE(cloud_->Ok("wait-acks 3 30")) << "no reconnect within 30 seconds";
  // After the reconnect the first number goes from 1 to 2 and the second starts again at 1, with
  // the unknown status of a first acknowledgement.
  EXPECT_EQ(cloud_->Command("acks"),
            "1 1 AckStatusUnknown -\n1 42 AckStatusAccepted -\n2 1 AckStatusUnknown -\n");
}

TEST_F(WatchE2eTest, UntrustedServerCertificateIsRefused) {
  StartCloud(/*trusted=*/false);
  StartSyncd(WriteConfig());
  EXPECT_THAT(syncd_->WaitForLine("failed to startWatch,try to reconnect. err is "),
              HasSubstr("connection error"));
  // Checked only after the failure is logged, so zero streams means an attempt was made and
  // refused, not that none had happened yet.
  EXPECT_EQ(cloud_->Command("streams"), "0\n");
  EXPECT_EQ(cloud_->Command("acks"), "");
}

TEST_F(WatchE2eTest, CaBundleWithoutCertificatesAbortsStartup) {
  StartCloud();
  const std::string empty = dir_ + "/empty.pem";
  std::ofstream(empty) << "";
  // Runs to its end in the foreground, since startup must fail by itself; an abort shows as a
  // signal, hence exited is false.
  const auto r = RunProcess(SyncdCommand(WriteConfig(), {}, empty), SyncdOptions());
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr("[ERROR] net.crt err: credentials: failed to append certificates"));
  EXPECT_THAT(r.err, HasSubstr("[PANIC] ErrorCode: 101300006, credentials: failed to append"));
  EXPECT_EQ(cloud_->Command("streams"), "0\n");
}

}  // namespace
}  // namespace robotsync::testing
