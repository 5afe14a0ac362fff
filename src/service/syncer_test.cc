#include "service/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloudsim/cloudsim.h"
#include "eventually.h"
#include "fault_proxy.h"
#include "log/test_log_support.h"
#include "test_certs.h"

namespace robotsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using robot_api_server::AckStatusAccepted;
using robot_api_server::AckStatusUnknown;

// A pull that succeeds at once: these tests look at the watch stream.
class OkCommand final : public PullCommand {
 public:
  OkCommand(std::string key, WatchEventPtr event) : PullCommand(std::move(key), std::move(event)) {}
  Error GetResource() const override { return Error::Ok(); }

 protected:
  // The registries below hold instances with an empty key and no event; this makes the one that
  // carries a real key and event.
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override {
    return std::make_shared<OkCommand>(std::move(key), std::move(event));
  }
};

// The type is a plain number so that tests can send values the syncer does not handle: 1 is a full
// update, 2 an incremental one and 3 a heartbeat, while 0 and 7 end in the unknown branch.
cloudsim::WatchEvent Event(int type, int64_t seq, const std::string& table = "cloud_cron_task",
                           const std::string& uuid = "") {
  cloudsim::WatchEvent e;
  e.set_eventtype(static_cast<robot_api_server::EventType>(type));
  e.set_seq(seq);
  e.set_table(table);
  e.set_uuid(uuid);
  return e;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class SyncerTest : public ::testing::Test {
 protected:
  SyncerTest() {
    log::L().SetOutput(capture_);
    StartCloud(0);
  }
  // The thread must be joined while the members it uses still exist, and destroying a joinable
  // std::thread would end the process. The logger is shared by the whole process, so its output
  // goes back to standard error for the next test.
  ~SyncerTest() override {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
  }

  // "pings_allowed": the cloud takes a ping as often as the client sends
  // one, for keepalives of a second; else gRPC's defaults hold.
  void StartCloud(int port, bool pings_allowed = false, int min_ping_interval_ms = 0) {
    const testing::TestCerts& certs = testing::SharedTestCerts();
    cloudsim::CloudSimOptions options{certs.server_cert, certs.server_key, port, 0, ""};
    if (pings_allowed) options.min_ping_interval_ms = 100;
    if (min_ping_interval_ms > 0) options.min_ping_interval_ms = min_ping_interval_ms;
    sim_ = std::make_unique<cloudsim::CloudSim>(options);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }

  void Start(const PullCommandRegistry* registry = nullptr, std::string robot_id = "") {
    SyncerOptions options;
    options.ca_file = testing::SharedTestCerts().ca_cert;
    options.robot_id = robot_id;
    options.random = [this] { return share_; };
    options.channel = channel_;
    options.on_watch_end = [this](const Error&, StreamEnd end) {
      std::lock_guard lock(handed_mu_);
      ends_.push_back(end);
      ++watch_ends_;
    };
    options.on_event = [this](const WatchEvent& event) {
      std::lock_guard lock(handed_mu_);
      handed_.push_back(event);
    };
    engine_ = std::make_unique<PullEngine>(clock_, registry ? *registry : registry_);
    global_syncs_ = 0;
    EngineHooks hooks;
    hooks.global_sync_done = [this](const Error&) { ++global_syncs_; };
    engine_->SetHooks(std::move(hooks));
    syncer_ = std::make_unique<Syncer>(clock_, *engine_, options);
    Config config;
    config.WatchServer.Address =
        watch_address_.empty() ? "localhost:" + std::to_string(sim_->port()) : watch_address_;
    ASSERT_TRUE(syncer_->Initialize(config).ok());
    thread_ = std::thread([this] { syncer_->Run(stop_.get_token()); });
  }

  // The count covers all streams of the current server and includes each stream's opening
  // acknowledgement: one update on the first stream makes two.
  std::vector<cloudsim::AckRecord> WaitAcks(size_t n) {
    EXPECT_TRUE(sim_->watch().WaitForAcks(n, seconds(10))) << capture_->text();
    return sim_->watch().Acks();
  }

  // The watch stream's watchdog or the reconnect sleep.
  void WaitSettled() { clock_.WaitForSleepers(1); }

  // Whether the syncer has received something (an event, or its stream's
  // end) at the manual clock's present moment.
  bool ReceivedNow() { return syncer_->lastRecvTime().Get() == SteadyMillis(clock_.Steady()); }

  // Stops the syncer started last, for a case of its own to start anew.
  void StopSyncer() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    stop_ = std::stop_source();
    std::lock_guard lock(handed_mu_);
    ends_.clear();
  }

  // "n" heartbeats, each received, the clock moved on by "gap" after each.
  void Heartbeats(int n, Duration gap) {
    for (int i = 0; i < n; ++i) {
      sim_->watch().Send(Event(3, 100 + i));
      ASSERT_TRUE(testing::Eventually([&] { return ReceivedNow(); }));
      WaitSettled();
      clock_.Advance(gap);
    }
  }

  // The events the consumer has handed to the engine.
  std::vector<WatchEvent> Handed() {
    std::lock_guard lock(handed_mu_);
    return handed_;
  }
  // How each stream ended, in order.
  std::vector<StreamEnd> Ends() {
    std::lock_guard lock(handed_mu_);
    return ends_;
  }

  ManualClock clock_;
  double share_ = 0;  // of every reconnect delay's random span
  PullCommandRegistry registry_ = {{kWorkMapKey, std::make_shared<OkCommand>("", nullptr)},
                                   {kCronTaskKey, std::make_shared<OkCommand>("", nullptr)}};
  PullCommandRegistry only_maps_;  // outlives the syncer's threads
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
  std::atomic<int> watch_ends_{0};  // streams ended, whatever the reason
  std::atomic<int> global_syncs_{0};  // ended, since Start
  ChannelOptions channel_;          // of the watch connection
  std::string watch_address_;       // empty: the cloud's own
  std::mutex handed_mu_;
  std::vector<WatchEvent> handed_;
  std::vector<StreamEnd> ends_;
  std::unique_ptr<cloudsim::CloudSim> sim_;
  std::unique_ptr<PullEngine> engine_;
  std::unique_ptr<Syncer> syncer_;
  std::stop_source stop_;
  std::thread thread_;
};

// Follows one stream from its opening acknowledgement through an update to its end, then checks
// that the next stream opens with the same acknowledgement.
TEST_F(SyncerTest, OpeningAckOnEveryStreamThenUpdatesAcknowledged) {
  Start(nullptr, "robot-7");
  auto acks = WaitAcks(1);
  EXPECT_EQ(acks[0].stream, 1);
  EXPECT_EQ(acks[0].ack.ack(), 1);
  EXPECT_EQ(acks[0].ack.status(), AckStatusUnknown);
  EXPECT_EQ(acks[0].ack.robot_id(), "robot-7");

  sim_->watch().Send(Event(1, 42));
  acks = WaitAcks(2);
  EXPECT_EQ(acks[1].ack.ack(), 42);
  EXPECT_EQ(acks[1].ack.status(), AckStatusAccepted);
  EXPECT_EQ(acks[1].ack.robot_id(), "robot-7");
  // The acknowledgement may arrive while the consumer is still adding the event, so the handed
  // list is polled.
  ASSERT_TRUE(testing::Eventually([&] { return Handed().size() == 1; }));
  EXPECT_EQ(Handed()[0].seq(), 42);
  EXPECT_EQ(Handed()[0].eventtype(), robot_api_server::EventFullUpdate);

  // The server ends the stream: a warning, 10 seconds, a new stream.
  sim_->watch().EndStream();
  ASSERT_TRUE(capture_->WaitFor("failed to startWatch,try to reconnect. err is EOF"));
  EXPECT_THAT(capture_->text(), HasSubstr("recv event:<nil>"));
  // The warning is logged after startWatch returned, when the old stream's watchdog is already
  // gone, so the sleeper awaited here is the reconnect delay.
  WaitSettled();
  clock_.Advance(seconds(9));
  WaitSettled();
  EXPECT_EQ(sim_->watch().StreamsOpened(), 1);
  // The tenth second completes the delay; after nine there was still one stream.
  clock_.Advance(seconds(1));
  acks = WaitAcks(3);
  EXPECT_EQ(acks[2].stream, 2);
  EXPECT_EQ(acks[2].ack.ack(), 1);
  EXPECT_EQ(acks[2].ack.status(), AckStatusUnknown);
}

// The gate holds the consumer inside its handling of event 41. That event is acknowledged all the
// same, since being taken is enough, while event 42 has to wait until the consumer comes back for
// it.
TEST_F(SyncerTest, UpdateIsAcknowledgedOnlyAfterTheConsumerTookIt) {
  auto gate = std::make_shared<log::GateHook>("AddToPullList, event is seq: 41");
  log::L().AddHook(gate);
  Start();
  WaitAcks(1);
  sim_->watch().Send(Event(2, 41, "cloud_work_map", "A"));
  ASSERT_TRUE(gate->WaitEntered());  // the consumer holds event 41 and is busy with it
  auto acks = WaitAcks(2);
  EXPECT_EQ(acks[1].ack.ack(), 41);
  sim_->watch().Send(Event(1, 42));
  // The watch thread offers event 42 and waits; an acknowledgement sent too
  // early would already be on its way.
  ASSERT_TRUE(testing::Eventually([&] { return syncer_->eventWaiting(); }));
  // Read again once event 42 is on offer: still the opening acknowledgement and the one for 41.
  acks = sim_->watch().Acks();
  ASSERT_EQ(acks.size(), 2u);

  gate->Release();
  acks = WaitAcks(3);
  EXPECT_EQ(acks[2].ack.ack(), 42);
}

TEST_F(SyncerTest, HeartbeatsAndUnknownEventsAreNotAcknowledged) {
  Start();
  WaitAcks(1);
  // Writing the opening acknowledgement is not a receive, so the time is still unset.
  EXPECT_EQ(syncer_->lastRecvTime().Get(), LastActivity::kNever);
  clock_.Advance(seconds(5));
  sim_->watch().Send(Event(3, 10));
  ASSERT_TRUE(testing::Eventually([&] { return ReceivedNow(); }));
  // The receive is logged before its time is kept.
  EXPECT_THAT(capture_->text(), HasSubstr("recv event:seq: 10 eventType: EventHeartBeat"));
  sim_->watch().Send(Event(0, 11));
  sim_->watch().Send(Event(7, 12));
  // Events arrive in order on one stream, so once 13 is acknowledged the three before it have been
  // dealt with, and an acknowledgement for any of them would already be in the list.
  sim_->watch().Send(Event(2, 13, "cloud_cron_task", "T"));
  auto acks = WaitAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].ack.ack(), 13);
  const std::string log = capture_->text();
  EXPECT_EQ(Count(log, "[WARN] event is unknown"), 2u);
  EXPECT_THAT(log, Not(HasSubstr("AddToPullList, event is seq: 10")));
  EXPECT_THAT(log, Not(HasSubstr("AddToPullList, event is seq: 11")));
  EXPECT_EQ(sim_->watch().StreamsOpened(), 1);
}

// The registry knows map commands but none for cron tasks, so adding the cron event fails on the
// consumer thread.
TEST_F(SyncerTest, AddToPullListFailureIsLoggedWithoutLocation) {
  only_maps_ = {{kWorkMapKey, std::make_shared<OkCommand>("", nullptr)}};
  Start(&only_maps_);
  WaitAcks(1);
  sim_->watch().Send(Event(2, 7, "cloud_cron_task", "T"));
  // The event is acknowledged although adding it fails, because the consumer had taken it.
  WaitAcks(2);
  ASSERT_TRUE(capture_->WaitFor("add to pull list err: failed to NewPullCommand"));
  const std::string log = capture_->text();
  const size_t at = log.find("[ERROR] add to pull list err: ");
  // Cuts the line from its level to its end, so the comparison below would catch a source location
  // between the level and the message.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line,
            "[ERROR] add to pull list err: failed to NewPullCommand, seq: 7 eventType: "
            "EventIncrementalUpdate table: \"cloud_cron_task\" uuid: \"T\"");
  // A map event still gets through, which shows that the failure ended neither the consumer nor
  // the stream.
  sim_->watch().Send(Event(2, 8, "cloud_work_map", "M"));
  EXPECT_EQ(WaitAcks(3)[2].ack.ack(), 8) << "the stream goes on";
}

TEST_F(SyncerTest, WatchdogCancelsSilentStreams) {
  Start();
  WaitAcks(1);
  const WallTime opened = clock_.Now();

  // Nothing was ever received: the first tick cancels.
  WaitSettled();
  clock_.Advance(seconds(1800));
  ASSERT_TRUE(capture_->WaitFor("[INFO] not recv for a long time, try to reconnect"));
  WaitSettled();
  clock_.Advance(seconds(10));
  WaitAcks(2);
  EXPECT_EQ(sim_->watch().StreamsOpened(), 2);

  // The failed receive 10 seconds before this stream opened counts: the
  // first tick finds 1810 seconds of silence, the second 3610.
  const std::string cancelled = "not recv for a long time, try to reconnect";
  WaitSettled();
  clock_.Advance(seconds(1800));
  // Waits for the watchdog to be asleep again, so that the count is read after its tick and not
  // before it.
  WaitSettled();
  EXPECT_EQ(Count(capture_->text(), cancelled), 1u) << "cancelled at the second stream's first tick";
  clock_.Advance(seconds(1800));
  WaitSettled();
  EXPECT_EQ(Count(capture_->text(), cancelled), 2u);
  clock_.Advance(seconds(10));
  WaitAcks(3);
  EXPECT_EQ(sim_->watch().StreamsOpened(), 3);
  // The first stream lasts 1800 seconds and the second 3600, each followed by a 10-second wait:
  // 5420 in all.
  EXPECT_EQ(clock_.Now() - opened, seconds(1800 + 10 + 3600 + 10));
}

// Silence is measured on monotonic time: a wall clock stepped back a day
// must not keep a dead stream for a day, nor one stepped forward cancel a
// stream that heard from its server a minute ago.
TEST_F(SyncerTest, SilenceIsMeasuredWhateverTheWallClockDoes) {
  const std::string cancelled = "not recv for a long time, try to reconnect";
  Start();
  WaitAcks(1);
  int streams = 1;
  // With wall time, the step back would make the silence negative, and the step forward would make
  // the first tick see more than a day of it.
  for (const auto step : {std::chrono::hours(-24), std::chrono::hours(24)}) {
    SCOPED_TRACE(step.count());
    sim_->watch().Send(Event(3, 100 + streams));
    ASSERT_TRUE(testing::Eventually([&] { return ReceivedNow(); }));
    clock_.StepWall(step);
    // The second tick finds exactly 3600 seconds of silence. The limit is one millisecond more, so
    // the stream must survive it.
    for (int tick = 1; tick <= 2; ++tick) {
      WaitSettled();
      clock_.Advance(seconds(1800));
    }
    WaitSettled();
    EXPECT_EQ(Count(capture_->text(), cancelled), static_cast<size_t>(streams - 1))
        << "cancelled after 3600 s of silence or less";
    // The third tick finds 5400 seconds, past the limit, and cancels.
    clock_.Advance(seconds(1800));
    ASSERT_TRUE(testing::Eventually(
        [&] { return Count(capture_->text(), cancelled) == static_cast<size_t>(streams); }))
        << "not cancelled after 5400 s of silence";
    WaitSettled();
    clock_.Advance(seconds(10));
    ++streams;
    ASSERT_TRUE(testing::Eventually([&] { return sim_->watch().StreamsOpened() == streams; }));
  }
}

TEST_F(SyncerTest, HeartbeatsKeepTheWatchdogAway) {
  Start();
  WaitAcks(1);
  ASSERT_NO_FATAL_FAILURE(Heartbeats(4, seconds(1800)));
  WaitSettled();
  EXPECT_THAT(capture_->text(), Not(HasSubstr("not recv for a long time")));
  EXPECT_EQ(sim_->watch().StreamsOpened(), 1);
}

TEST_F(SyncerTest, StreamOpenedAfterALongOutageIsCancelledAtItsFirstTick) {
  Start();
  WaitAcks(1);
  sim_->watch().Send(Event(3, 1));
  ASSERT_TRUE(testing::Eventually([&] { return ReceivedNow(); }));
  // The syncer keeps the address it was given at Start, so the server has to come back on the same
  // port.
  const int port = sim_->port();
  sim_.reset();  // the watch server goes away
  ASSERT_TRUE(capture_->WaitFor("failed to startWatch,try to reconnect. err is rpc error: code = Unavailable"));
  // Taken after the warning, when the broken stream's last failed receive has been recorded. Later
  // attempts fail at their opening write and return before touching this time.
  const int64_t last_recv = syncer_->lastRecvTime().Get();

  // More than an hour of failed attempts; they do not count as receives.
  WaitSettled();
  clock_.Advance(seconds(3700));
  StartCloud(port);
  while (sim_->watch().StreamsOpened() == 0) {
    WaitSettled();
    clock_.Advance(seconds(10));
    // The reconnect waits follow the manual clock, but the connection itself needs real time. This
    // pause gives an attempt a chance to finish before the clock moves on; several may fail before
    // one opens.
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(syncer_->lastRecvTime().Get(), last_recv);
  WaitAcks(1);
  WaitSettled();
  // At least 3700 + 1800 = 5500 seconds have passed since the last receive, so the first tick of
  // the new stream cancels it.
  clock_.Advance(seconds(1800));
  ASSERT_TRUE(capture_->WaitFor("not recv for a long time, try to reconnect"));
}

// A stream the robot found dead (its keepalive unanswered behind a relay
// that froze the connection, the cloud's heartbeats stopped, a link
// change) may have lost events: the next stream opens on a new connection,
// and once it is open, one global sync is asked for. A stream the server
// ended asks for none, nor does the hour's silence of a cloud that sends
// no heartbeats, whose connection the keepalive answers for.
TEST_F(SyncerTest, AStreamFoundDeadIsFollowedByOneGlobalSync) {
  enum class Fault { kFreeze, kHeartbeatsStop, kHourOfSilence, kLinkChange, kServerEnd };
  struct Case {
    const char* name;
    Fault fault;
    StreamEnd want;
    bool want_sync;
  };
  const Case cases[] = {
      {"a frozen connection: its keepalive goes unanswered", Fault::kFreeze, StreamEnd::kKeepalive,
       true},
      {"the cloud's heartbeats stop", Fault::kHeartbeatsStop, StreamEnd::kSilence, true},
      {"an hour of a cloud without heartbeats", Fault::kHourOfSilence, StreamEnd::kSilence, false},
      {"a new primary connection", Fault::kLinkChange, StreamEnd::kLinkChange, true},
      {"the server ends the stream", Fault::kServerEnd, StreamEnd::kServer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSyncer();
    sim_.reset();
    StartCloud(0, /*pings_allowed=*/true);
    testing::FaultProxy proxy("127.0.0.1:" + std::to_string(sim_->port()));
    ASSERT_TRUE(proxy.ok());
    watch_address_ = "localhost:" + proxy.address().substr(proxy.address().rfind(':') + 1);
    channel_ = {std::chrono::seconds(1), std::chrono::seconds(1)};
    Start();
    WaitAcks(1);
    ASSERT_TRUE(testing::Eventually([&] { return global_syncs_ == 1 && !engine_->globalReset(); }))
        << "the start-up sync did not end";

    switch (c.fault) {
      case Fault::kFreeze:
        proxy.FreezeOpenConnections();
        break;
      case Fault::kHeartbeatsStop:
        ASSERT_NO_FATAL_FAILURE(Heartbeats(2, seconds(10)));
        WaitSettled();
        clock_.Advance(seconds(30));  // three times the gap
        break;
      case Fault::kHourOfSilence:
        WaitSettled();
        clock_.Advance(seconds(1800));
        break;
      case Fault::kLinkChange:
        syncer_->LinkChanged();
        break;
      case Fault::kServerEnd:
        sim_->watch().EndStream();
    }
    ASSERT_TRUE(testing::Eventually([&] { return !Ends().empty(); }, seconds(60)));
    EXPECT_EQ(Ends()[0], c.want) << StreamEndName(Ends()[0]);
    // A link change opens the next stream within two seconds; the others
    // after the ten of every end.
    WaitSettled();
    clock_.Advance(c.want == StreamEnd::kLinkChange ? seconds(2) : seconds(10));
    ASSERT_TRUE(sim_->watch().WaitForStreams(2, seconds(30))) << capture_->text();
    WaitAcks(2);
    EXPECT_EQ(proxy.connections(), c.want == StreamEnd::kServer ? 1u : 2u)
        << "the next stream's connection";
    // The heartbeats' engine turns settle before the sync is looked for.
    std::this_thread::sleep_for(milliseconds(100));
    // Asked for: pending (the minute since the last one not yet over), or
    // run already.
    const auto asked = [&] { return engine_->globalReset() || global_syncs_ > 1; };
    if (c.want_sync) {
      EXPECT_TRUE(testing::Eventually(asked)) << "no global sync after a stream found dead";
    } else {
      std::this_thread::sleep_for(milliseconds(200));
      EXPECT_FALSE(asked()) << "a global sync after the server ended the stream";
    }
    StopSyncer();
  }
}

// The keepalive must never draw a GOAWAY ("too_many_pings") from a server
// that keeps gRPC's rule for pings on a connection without data (here its
// minimum is 2 s instead of 5 minutes, so that the short form fits a test):
// a client a little above the minimum (with a margin for a loaded
// machine's delays) keeps its quiet stream; one below it is sent away,
// which shows that the test sees a GOAWAY when there is one.
TEST_F(SyncerTest, TheKeepaliveDrawsNoGoawayFromAServerWithGrpcsRule) {
  struct Case {
    const char* name;
    Duration keepalive;
    bool want_goaway;
  };
  const Case cases[] = {
      {"a little above the server's minimum", milliseconds(3000), false},
      {"below it", milliseconds(500), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSyncer();
    sim_.reset();
    StartCloud(0, false, /*min_ping_interval_ms=*/2000);
    channel_ = {c.keepalive, seconds(20)};
    Start();
    WaitAcks(1);
    // Eight of the server's minimums, with nothing on the stream.
    const bool ended = testing::Eventually([&] { return !Ends().empty(); }, seconds(16));
    EXPECT_EQ(ended, c.want_goaway) << (ended ? StreamEndName(Ends()[0]) : "");
    EXPECT_EQ(sim_->watch().StreamsOpened(), 1);
    StopSyncer();
  }
}

// The silence a stream may keep follows the cloud's heartbeats: three
// times the longest gap seen between two of them, within 30 s and an hour.
TEST(HeartbeatCadenceTest, ThreeTimesTheLongestGapWithinBounds) {
  struct Case {
    const char* name;
    std::vector<int> at_s;  // heartbeats, seconds from the start
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {0}, std::nullopt},
      {"every 20 s", {0, 20, 40}, seconds(60)},
      {"a longer gap counts", {0, 20, 60, 80}, seconds(120)},
      {"every 5 s: at least 30 s", {0, 5, 10}, seconds(30)},
      {"every 30 minutes: at most the hour", {0, 1800, 3600}, Syncer::kSilenceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatCadence cadence;
    for (int at : c.at_s) cadence.Heartbeat(SteadyTime(seconds(at)));
    EXPECT_EQ(cadence.SilenceLimit(), c.want);
  }
}

// A stream that brought heartbeats every 10 s is ended after 30 s of
// silence, not after the hour.
TEST_F(SyncerTest, ASilenceLimitLearntFromHeartbeats) {
  Start();
  WaitAcks(1);
  ASSERT_NO_FATAL_FAILURE(Heartbeats(3, seconds(10)));
  // 10 s of silence already; the limit is 30 s.
  WaitSettled();
  clock_.Advance(seconds(19));
  WaitSettled();
  EXPECT_TRUE(Ends().empty()) << "ended before its silence reached the limit";
  clock_.Advance(seconds(1));
  ASSERT_TRUE(testing::Eventually([&] { return !Ends().empty(); }));
  EXPECT_EQ(Ends()[0], StreamEnd::kSilence);
}

TEST(SyncerReconnectTest, DelaySpreadsWiderWithEachQuietStream) {
  struct Case {
    int quiet;
    double share;
    int want_seconds;
  };
  // Five quiet streams double 10 seconds four times, to 160, so the full share waits 170. A sixth
  // would make 320, which is cut to 290 and gives the 300-second maximum. Shares outside 0 to 1
  // are clamped: -1 acts as 0 and 2 as 1.
  const Case cases[] = {
      {0, 0.0, 10},  {0, 1.0, 20},  {1, 0.5, 15},  {1, 1.0, 20},   {2, 1.0, 30},
      {3, 1.0, 50},  {5, 1.0, 170}, {6, 1.0, 300}, {7, 0.0, 10},   {1000, 1.0, 300},
      {2, -1.0, 10}, {2, 2.0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quiet << " quiet, share " << c.share);
    EXPECT_EQ(Syncer::ReconnectDelay(c.quiet, c.share), seconds(c.want_seconds));
  }
}

// With the largest share: 20 s, then 30 s while streams in a row deliver
// nothing, and 20 s again after a stream that delivered a heartbeat.
TEST_F(SyncerTest, ReconnectDelayGrowsWhileStreamsDeliverNothing) {
  share_ = 1.0;
  Start();
  WaitAcks(1);
  struct Step {
    bool deliver;
    int want_wait;
  };
  // The first stream leaves a quiet count of 1 and a span of 10 seconds, the second a count of 2
  // and a span of 20. The third delivers a heartbeat, which sets the count to 0 and the span back
  // to 10.
  const Step steps[] = {{false, 20}, {false, 30}, {true, 20}};
  int stream = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(stream);
    if (step.deliver) {
      sim_->watch().Send(Event(3, 100 + stream));
      ASSERT_TRUE(testing::Eventually([&] { return ReceivedNow(); }));
    }
    sim_->watch().EndStream();
    // The end is reported after the stream's watchdog has gone, so the next sleeper is the
    // reconnect wait.
    ASSERT_TRUE(testing::Eventually([&] { return watch_ends_ == stream; }));
    WaitSettled();
    // Stops one second short to show that the stream does not open early; the last second then
    // opens it.
    clock_.Advance(seconds(step.want_wait - 1));
    WaitSettled();
    EXPECT_EQ(sim_->watch().StreamsOpened(), stream);
    clock_.Advance(seconds(1));
    ASSERT_TRUE(sim_->watch().WaitForStreams(++stream, seconds(10)));
    // Heartbeats are not acknowledged, so there are as many acknowledgements as streams.
    WaitAcks(stream);
  }
}

// The server presents a certificate that the syncer's CA file does not vouch for. Initialize still
// succeeds inside Start; the refusal comes with the opening write, so the server sees neither a
// stream nor an acknowledgement.
TEST_F(SyncerTest, UntrustedServerCertificateIsRefused) {
  const testing::TestCerts& certs = testing::SharedTestCerts();
  cloudsim::CloudSimOptions options{certs.rogue_cert, certs.rogue_key, 0, 0, ""};
  sim_ = std::make_unique<cloudsim::CloudSim>(options);
  ASSERT_TRUE(sim_->ok());
  Start();
  ASSERT_TRUE(capture_->WaitFor("failed to startWatch,try to reconnect. err is rpc error: code = Unavailable desc = connection error"));
  EXPECT_EQ(sim_->watch().StreamsOpened(), 0);
  EXPECT_TRUE(sim_->watch().Acks().empty());
}

// Initialize fails while it loads the CA file, so no server is needed at the address and no thread
// is started.
TEST(SyncerInitializeTest, CaBundleWithoutCertificatesFails) {
  const testing::TempDir temp("syncer-ca");
  const std::string& dir = temp.path();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(dir + "/empty.pem") << "no certificates here\n";
  ManualClock clock;
  PullCommandRegistry registry;
  struct Case {
    std::string ca_file;
    std::string want;
  };
  const Case cases[] = {
      {dir + "/missing.pem", "No such file or directory"},
      {dir + "/empty.pem", "failed to append certificates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_file);
    SyncerOptions options;
    options.ca_file = c.ca_file;
    // Declared before the syncer, which keeps a reference to it and so must be destroyed first.
    PullEngine engine(clock, registry);
    Syncer syncer(clock, engine, options);
    Config config;
    config.WatchServer.Address = "localhost:1";
    Error err = syncer.Initialize(config);
    EXPECT_THAT(err.text(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace robotsync
