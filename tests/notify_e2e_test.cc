// robot-syncd under a stand-in for systemd's notify socket: readiness, the
// watchdog pings and the status line, with cloudsim, MariaDB and the S3
// server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "e2e.h"
#include "notify_socket.h"

namespace robotsync::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

class NotifyE2eTest : public E2eTest {
 protected:
  void StartNotified(const std::string& config, const std::string& watchdog_usec) {
    ProcessOptions options = SyncdOptions();
    options.env["NOTIFY_SOCKET"] = notify_->path();
    options.env["WATCHDOG_USEC"] = watchdog_usec;
    syncd_ = std::make_unique<BackgroundProcess>(
        SyncdCommand(config, {}, SharedTestCerts().ca_cert), options);
  }

  void Put(const std::string& type, const std::string& json) {
    ASSERT_TRUE(cloud_->Ok("put-quiet " + type + " " + json));
  }

  std::string TaskJson(const std::string& uuid) {
    return "{\"uuid\":\"" + uuid + "\",\"robot_id\":\"\",\"name\":\"t\",\"desc\":\"{}\"}";
  }

  std::unique_ptr<NotifySocket> notify_;
};

TEST_F(NotifyE2eTest, ReadyOnlyOnceTheDatabaseAnswers) {
  notify_ = std::make_unique<NotifySocket>(dir_);
  OwnMariaDb own;  // not started yet
  StartCloud();
  SyncdSetup setup = SetupWith();
  setup.db = TestDbServer{own.host(), "robot", "robot-test-pw"};
  setup.db_name = "robot_test";
  const std::string config = WriteSyncdConfig(setup);
  StartNotified(config, "10000000");
  ASSERT_TRUE(notify_->WaitFor("STATUS=starting: waiting for the database")) << notify_->Seen();
  ASSERT_FALSE(syncd_->WaitForLine("models.Setup err").empty()) << syncd_->Stderr();
  // Everything sent while the database is down: no readiness among it.
  while (notify_->Next(milliseconds(300))) {
  }
  EXPECT_THAT(notify_->Seen(), Not(HasSubstr("READY=1")));

  own.Start();
  ASSERT_TRUE(notify_->WaitFor("READY=1")) << notify_->Seen() << syncd_->Stderr();
  EXPECT_TRUE(notify_->WaitFor("STATUS=watch connected since ")) << notify_->Seen();
}

TEST_F(NotifyE2eTest, WatchdogAndStatusFollowTheService) {
  notify_ = std::make_unique<NotifySocket>(dir_);
  StartCloud();
  Put("cron_task", TaskJson("11111111-1111-4111-8111-111111111111"));
  // The first global sync fails for a reason of the cloud's.
  ASSERT_TRUE(cloud_->Ok("api-mode status 13 the cloud is sick"));
  StartNotified(WriteConfig(), "1000000");  // a watchdog of one second
  ASSERT_TRUE(notify_->WaitFor("READY=1")) << notify_->Seen() << syncd_->Stderr();
  ASSERT_TRUE(notify_->WaitFor("last full sync never, failing since ")) << notify_->Seen();
  EXPECT_THAT(notify_->Seen(), HasSubstr("last error: rpc error: code = Internal desc = the cloud is sick"));

  // The cloud recovers: the next global sync, after its back-off, succeeds.
  ASSERT_TRUE(cloud_->Ok("api-mode normal"));
  EXPECT_TRUE(notify_->WaitUntil([](const std::string& m) {
    return m.starts_with("STATUS=watch connected since ") &&
           m.find("last full sync never") == std::string::npos &&
           m.find("failing") == std::string::npos && m.find("last error") == std::string::npos;
  })) << notify_->Seen();

  // Pings at half the interval while the service lives: about 2 a second.
  const int pings = notify_->Count("WATCHDOG=1", milliseconds(3000));
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 8);

  // The watch stream ends: the status says so.
  ASSERT_TRUE(cloud_->Ok("end"));
  EXPECT_TRUE(notify_->WaitFor("STATUS=watch disconnected since ")) << notify_->Seen();
}

// systemctl reload sends SIGHUP: the service asks its engine for a global
// sync, tells systemd RELOADING=1 (with the monotonic time) and READY=1,
// and runs on in the same process.
TEST_F(NotifyE2eTest, AReloadRunsAGlobalSyncInTheSameProcess) {
  notify_ = std::make_unique<NotifySocket>(dir_);
  StartCloud();
  StartNotified(WriteConfig(), "10000000");
  ASSERT_TRUE(notify_->WaitFor("READY=1")) << notify_->Seen() << syncd_->Stderr();
  ASSERT_TRUE(notify_->WaitUntil([](const std::string& m) {
    return m.starts_with("STATUS=watch connected since ") &&
           m.find("last full sync never") == std::string::npos;
  })) << notify_->Seen();

  ASSERT_EQ(::kill(syncd_->pid(), SIGHUP), 0);
  EXPECT_TRUE(notify_->WaitUntil([](const std::string& m) {
    return m.starts_with("RELOADING=1\nMONOTONIC_USEC=") && m.size() > 27;
  })) << notify_->Seen();
  EXPECT_TRUE(notify_->WaitFor("READY=1")) << notify_->Seen();
  EXPECT_THAT(syncd_->WaitForLine("global sync requested by SIGHUP"),
              HasSubstr("[INFO] global sync requested by SIGHUP"));
  // The engine begins the global sync: it waits out the minute that
  // follows a successful one, as its rules say, then lists every type.
  auto syncs = [&] {
    const std::string err = syncd_->Stderr();
    int n = 0;
    for (size_t at = err.find("globalReset is true, start global sync"); at != std::string::npos;
         at = err.find("globalReset is true, start global sync", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return syncs() == 2; })) << syncd_->Stderr();
  EXPECT_TRUE(syncd_->Running()) << "the process ended";
}

// An engine thread stuck outside its normal waits (here on a table lock
// that another session holds) stops the pings, so systemd would restart the
// service; they resume once it moves again.
TEST_F(NotifyE2eTest, AWedgedEngineStopsThePings) {
  notify_ = std::make_unique<NotifySocket>(dir_);
  StartCloud();
  StartNotified(WriteConfig(), "1000000");
  ASSERT_TRUE(notify_->WaitFor("READY=1")) << notify_->Seen() << syncd_->Stderr();
  ASSERT_TRUE(notify_->WaitFor("WATCHDOG=1"));

  DbSession lock(*db_);
  lock.Exec("LOCK TABLES cron_task WRITE");
  Put("cron_task", TaskJson("22222222-2222-4222-8222-222222222222"));
  ASSERT_TRUE(cloud_->Ok("event 1 1 cloud_cron_task -"));
  // The event's pull waits for the lock: its statement is in the server's
  // list of threads waiting for a table lock.
  ASSERT_TRUE(Eventually([&] {
    return !db_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                       db_->name() + "' AND STATE LIKE 'Waiting for table%'")
                .empty();
  })) << syncd_->Stderr();

  // Within two intervals the pings stop, and stay stopped.
  bool stopped = false;
  for (int i = 0; i < 20 && !stopped; ++i) stopped = notify_->Count("WATCHDOG=1", milliseconds(1500)) == 0;
  EXPECT_TRUE(stopped) << "pings went on while the engine was stuck";

  lock.Exec("UNLOCK TABLES");
  EXPECT_TRUE(notify_->WaitFor("WATCHDOG=1", seconds(10)));
}

}  // namespace
}  // namespace robotsync::testing
