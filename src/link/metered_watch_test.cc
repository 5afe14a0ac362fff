#include "link/metered_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <optional>
#include <thread>

#include "eventually.h"
#include "fake_network_manager.h"
#include "log/test_log_support.h"
#include "test_certs.h"

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using testing::Eventually;
using testing::FakeNetworkManager;
using testing::PrivateBus;

// A watch on a private bus of the test's own, carried by a real
// dbus-daemon, with NetworkManager stood in. The watch finds the bus as the
// service finds the system bus: by DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket.
class MeteredWatchTest : public ::testing::Test {
 protected:
  MeteredWatchTest() : dir_("metered-watch"), bus_(dir_.path()) {
    log::L().SetOutput(capture_);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  ~MeteredWatchTest() override {
    watching_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
  }

  void Watch() {
    watching_.emplace([this](std::stop_token stop) { watch_.Run(stop); });
  }
  bool Metered(bool want) {
    return Eventually([&] { return link_.metered() == want; }, std::chrono::seconds(10));
  }
  int Occurrences(const std::string& text) {
    const std::string log = capture_->text();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool Logged(const std::string& line) {
    return Eventually([&] { return capture_->text().find(line) != std::string::npos; },
                      std::chrono::seconds(10));
  }

  testing::TempDir dir_;
  PrivateBus bus_;
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
  LinkPolicy link_{OnMetered::kWait, 0};
  MeteredWatch watch_{link_, SystemClock::Get(), [] { return 0.0; }};
  std::optional<std::jthread> watching_;  // last: stops first
};

// A change of the link is told: a new primary connection (not the loss of
// every connection), or connectivity back to full; the values at start are
// no change.
TEST_F(MeteredWatchTest, ALinkChangeIsTold) {
  std::mutex mu;
  std::vector<std::string> told;
  watch_.OnLinkChange([&](const std::string& why) {
    std::lock_guard lock(mu);
    told.push_back(why);
  });
  const auto changes = [&] {
    std::lock_guard lock(mu);
    return told;
  };
  FakeNetworkManager nm(bus_.address(), 2);
  Watch();
  // The state at start is read, and is no change.
  ASSERT_TRUE(Eventually([&] { return nm.link_reads() == 1; }));
  nm.SetPrimaryConnection("/org/freedesktop/NetworkManager/ActiveConnection/2");
  ASSERT_TRUE(Eventually([&] { return changes().size() == 1; }));
  EXPECT_EQ(changes()[0], "a new primary connection");
  nm.SetPrimaryConnection("/");  // no connection at all
  nm.SetConnectivity(2);         // limited
  nm.SetConnectivity(4);         // full again
  ASSERT_TRUE(Eventually([&] { return changes().size() == 2; }));
  EXPECT_EQ(changes()[1], "connectivity back to full");
  nm.SetPrimaryConnection("/org/freedesktop/NetworkManager/ActiveConnection/3");
  ASSERT_TRUE(Eventually([&] { return changes().size() == 3; }));
  EXPECT_EQ(changes()[2], "a new primary connection");
  nm.SetMetered(1);  // the link's cost is no change of path
  EXPECT_TRUE(Metered(true));
  EXPECT_EQ(changes().size(), 3u);
}

// NetworkManager's value as the watch finds it at start: a guess of yes is
// yes, as libnm advises; unknown and a guess of no are not.
TEST_F(MeteredWatchTest, TheValueAtStart) {
  const std::pair<uint32_t, bool> cases[] = {{1, true}, {3, true}, {2, false}, {4, false}, {0, false}};
  for (const auto& [value, metered] : cases) {
    SCOPED_TRACE(value);
    link_.SetMetered(!metered);  // so that the watch must set it
    FakeNetworkManager nm(bus_.address(), value);
    Watch();
    EXPECT_TRUE(Metered(metered));
    EXPECT_TRUE(Eventually([&] { return nm.reads() == 1; }));
    watching_.reset();
  }
}

// Changes come from PropertiesChanged, with the value or only naming it;
// nothing is polled, and a forged signal from another connection is not
// believed.
TEST_F(MeteredWatchTest, ChangesAreFollowedFromTheOwnerAlone) {
  FakeNetworkManager nm(bus_.address(), 2);
  Watch();
  ASSERT_TRUE(Eventually([&] { return nm.reads() == 1; }));
  EXPECT_TRUE(Logged("[INFO] link: NetworkManager's Metered is 2 (no, read): the link is unmetered"));
  nm.SetMetered(1);
  EXPECT_TRUE(Metered(true));
  EXPECT_TRUE(Logged("NetworkManager's Metered is 1 (yes, changed): the link is metered"));
  nm.SetMetered(4);
  EXPECT_TRUE(Metered(false));
  EXPECT_EQ(nm.reads(), 1) << "values that came with the signal are not read again";

  nm.InvalidateMetered(3);
  EXPECT_TRUE(Metered(true));
  EXPECT_EQ(nm.reads(), 2);

  // The forgery goes to the bus before the owner's change, so the watch
  // has seen it once it has seen the change.
  FakeNetworkManager::Forge(bus_.address(), 2);
  nm.SetMetered(1);
  ASSERT_TRUE(Eventually([&] { return Occurrences("is 1 (yes, changed)") == 2; }));
  EXPECT_THAT(capture_->text(), ::testing::Not(HasSubstr("is 2 (no, changed)")))
      << "the forged value did not count";
  EXPECT_TRUE(link_.metered());
}

// No NetworkManager: unmetered, said once at info level; it is followed
// from the moment it takes its name. While it restarts the last value
// holds, and the new owner's value is read when it takes the name.
TEST_F(MeteredWatchTest, NetworkManagerAbsentThenStartedThenRestarted) {
  link_.SetMetered(false);
  Watch();
  EXPECT_TRUE(Logged("[INFO] link: NetworkManager is not on the system bus: the link counts as unmetered"));
  EXPECT_FALSE(link_.metered());
  {
    FakeNetworkManager nm(bus_.address(), 1);
    EXPECT_TRUE(Metered(true));
  }
  EXPECT_TRUE(Logged("link: NetworkManager left the system bus: the last known state holds"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(link_.metered()) << "the last known state holds";
  FakeNetworkManager again(bus_.address(), 2);
  EXPECT_TRUE(Metered(false));
  EXPECT_EQ(again.reads(), 1);
  const std::string log = capture_->text();
  EXPECT_EQ(log.find("is not on the system bus"), log.rfind("is not on the system bus"))
      << "said once";
}

// NetworkManager gone for longer than a restart takes (here a test's short
// grace): the held state gives way, and the link counts as unmetered.
TEST_F(MeteredWatchTest, NetworkManagerGoneForGoodCountsAsUnmetered) {
  const Duration grace = std::chrono::milliseconds(500);
  std::atomic<int64_t> unmetered_at_ms{-1};
  link_.SetChangeHook([&](bool metered, std::vector<std::string>) {
    if (!metered) unmetered_at_ms = SteadyMillis(SystemClock::Get().Steady());
  });
  MeteredWatch watch(link_, SystemClock::Get(), [] { return 0.0; }, grace);
  std::optional<FakeNetworkManager> nm(std::in_place, bus_.address(), 1);
  std::jthread watching([&watch](std::stop_token stop) { watch.Run(stop); });
  ASSERT_TRUE(Metered(true));
  const int64_t gone_at_ms = SteadyMillis(SystemClock::Get().Steady());
  nm.reset();
  ASSERT_TRUE(Metered(false));
  EXPECT_GE(unmetered_at_ms.load() - gone_at_ms, grace.count()) << "held for the grace";
  EXPECT_TRUE(Logged("link: NetworkManager left the system bus: the last known state holds"));
  EXPECT_TRUE(Logged("link: NetworkManager has been away for 500 ms, longer than a restart takes: "
                     "the link counts as unmetered"));
}

// No bus at all: unmetered, said once; the bus is tried again.
TEST_F(MeteredWatchTest, NoBusCountsAsUnmetered) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/none").c_str(), 1);
  Watch();
  EXPECT_TRUE(Logged("[INFO] link: no system bus ("));
  EXPECT_THAT(capture_->text(), HasSubstr("the link counts as unmetered"));
  EXPECT_FALSE(link_.metered());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  FakeNetworkManager nm(bus_.address(), 1);
  EXPECT_TRUE(Metered(true)) << "found at the next try";
}

}  // namespace
}  // namespace robotsync
