#include "pull/pull_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "eventually.h"
#include "log/test_log_support.h"

namespace robotsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// One GetResource in progress: the engine thread waits until the test
// answers it.
struct PendingCall {
  std::string type;
  std::string uuid;
  bool full = false;
  std::promise<Error> answer;
  void Finish(Error err = Error::Ok()) { answer.set_value(std::move(err)); }
  // The pull throws "e" instead of returning.
  void Throw(std::exception_ptr e) { answer.set_exception(std::move(e)); }
};
using CallPtr = std::shared_ptr<PendingCall>;

class Script {
 public:
  // Hands a call to the test, or answers at once in automatic mode.
  Error Run(const PullCommand& cmd) {
    auto call = std::make_shared<PendingCall>();
    call->type = cmd.GetType();
    call->uuid = cmd.GetUuid();
    call->full = cmd.IsFullUpdate();
    std::future<Error> answer = call->answer.get_future();
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("engine stopping");
      if (auto_answer_) return auto_answer_(*call);
      calls_.push_back(call);
      cv_.notify_all();
    }
    return answer.get();
  }

  // The next call the engine makes; fails the test after 10 seconds.
  CallPtr Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, seconds(10), [&] { return !calls_.empty(); })) {
      ADD_FAILURE() << "the engine made no call";
      return nullptr;
    }
    CallPtr call = calls_.front();
    calls_.pop_front();
    return call;
  }

  bool HasPendingCall() {
    std::lock_guard lock(mu_);
    return !calls_.empty();
  }

  void SetAutoAnswer(std::function<Error(const PendingCall&)> f) {
    std::lock_guard lock(mu_);
    auto_answer_ = std::move(f);
  }

  // Answers everything from now on, so the engine thread can end.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& c : calls_) c->Finish(Error("engine stopping"));
    calls_.clear();
  }
  // Hands calls to the test again, for an engine started after Close.
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallPtr> calls_;
  bool closed_ = false;
  std::function<Error(const PendingCall&)> auto_answer_;
};

class FakeCommand final : public PullCommand {
 public:
  FakeCommand(Script* script, std::string key, WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)), script_(script) {}
  Error GetResource() const override { return script_->Run(*this); }

 protected:
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override {
    return std::make_shared<FakeCommand>(script_, std::move(key), std::move(event));
  }

 private:
  Script* script_;
};

WatchEventPtr Event(const std::string& table, int type, const std::string& uuid, int64_t seq = 0) {
  auto e = std::make_shared<WatchEvent>();
  e->set_table(table);
  e->set_eventtype(static_cast<robot_api_server::EventType>(type));
  e->set_uuid(uuid);
  e->set_seq(seq);
  return e;
}
WatchEventPtr MapEvent(const std::string& uuid, int type = 2, int64_t seq = 0) {
  return Event("cloud_work_map", type, uuid, seq);
}
WatchEventPtr TaskEvent(const std::string& uuid, int type = 2, int64_t seq = 0) {
  return Event("cloud_cron_task", type, uuid, seq);
}

// 2026-12-16 12:00:00 UTC.
const WallTime kNoon = WallTime(seconds(1797422400));

// Half of the largest jitter: every wait lasts 1.25 times its length.
double HalfJitter() { return 0.5; }

// Lets a back-off (at most 75 seconds) pass while the engine sleeps in it.
void PassBackoff(ManualClock& clock) {
  clock.WaitForSleepers(1);  // the engine
  clock.Advance(seconds(76));
}

// Answers the next global sync: both types' full listings, each with success.
void FinishFullSync(Script& script) {
  for (int i = 0; i < 2; ++i) {
    CallPtr sync = script.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full) << "no global sync came";
    sync->Finish();
  }
}

// Holds the engine at the start of its next turn once armed.
class TurnGate {
 public:
  std::function<void()> Hook() {
    return [this] { Pass(); };
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // False when the engine did not reach the gate within ten seconds.
  [[nodiscard]] bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  void Pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    held_ = true;
    cv_.notify_all();
    // Bounded, so that a failed test cannot hang its process.
    cv_.wait_for(lock, seconds(30), [&] { return !armed_; });
    held_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;  // guarded by mu_
  bool held_ = false;   // guarded by mu_
};

// Runs an engine of a test's own on a thread until destroyed, on every way
// out of the test.
class EngineThread {
 public:
  EngineThread(PullEngine& engine, Script& script)
      : script_(script), thread_([this, &engine] { engine.RunForever(stop_.get_token()); }) {}
  ~EngineThread() {
    stop_.request_stop();
    script_.Close();
    thread_.join();
    script_.Reopen();
  }

 private:
  Script& script_;
  std::stop_source stop_;
  std::thread thread_;
};

class PullEngineTest : public ::testing::Test {
 protected:
  PullEngineTest()
      : registry_{{kWorkMapKey, std::make_shared<FakeCommand>(&script_, "", nullptr)},
                  {kCronTaskKey, std::make_shared<FakeCommand>(&script_, "", nullptr)}},
        engine_(clock_, registry_, HalfJitter) {
    log::L().SetOutput(capture_);
  }

  ~PullEngineTest() override {
    stop_.request_stop();
    script_.Close();
    if (thread_.joinable()) thread_.join();
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
  }

  void Start() {
    EngineHooks hooks;
    hooks.before_turn = gate_.Hook();
    engine_.SetHooks(std::move(hooks));
    engine_.Initialize();
    thread_ = std::thread([this] { engine_.RunForever(stop_.get_token()); });
  }

  // Runs the start-up global sync to success.
  void FinishStartupSync() {
    for (int i = 0; i < 2; ++i) {
      CallPtr c = script_.Next();
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->full);
      c->Finish();
    }
    ASSERT_TRUE(testing::Eventually([&] { return engine_.lastGlobalUpdateTime() != PullEngine::kZeroTimeUnix; }));
  }

  std::vector<std::string> WaitListUuids() {
    std::vector<std::string> out;
    for (const auto& c : engine_.waitList()) out.push_back(c->GetType() + "/" + c->GetUuid());
    return out;
  }

  ManualClock clock_{kNoon};
  TurnGate gate_;
  Script script_;
  PullCommandRegistry registry_;
  PullEngine engine_;
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
  std::stop_source stop_;
  std::thread thread_;
};

// The engine's state table (pull_engine.h), row by row: from each state,
// each thing that moves it, the state it moves to and what the engine
// then does.
TEST_F(PullEngineTest, TheStateTable) {
  using State = PullEngine::SyncState;
  using Stimulus = std::function<void(PullEngine&, CallPtr running)>;
  struct Case {
    const char* name;
    State from;
    Stimulus stimulus;  // none: the engine's own next turn
    // The stimulus ends what runs (a command, or the sync): the state is
    // then read at the engine's next turn, else at once.
    bool ends_running;
    State to;
    // What the engine does next: "a sync" (both types, full), "queued X"
    // (the command of X runs first), "dropped" (a sync, with the wait list
    // emptied), or nothing.
    std::string then;
  };
  const Stimulus fail = [](PullEngine&, CallPtr running) { running->Finish(Error("boom")); };
  const Stimulus succeed_sync = [this](PullEngine&, CallPtr running) {
    running->Finish();
    script_.Next()->Finish();
  };
  const Stimulus fail_sync = [this](PullEngine&, CallPtr running) {
    running->Finish(Error("boom"));
    script_.Next()->Finish();
  };
  const Stimulus event = [](PullEngine& e, CallPtr) {
    ASSERT_TRUE(e.AddToPullList(TaskEvent("X")).ok());
  };
  const Stimulus operator_asks = [](PullEngine& e, CallPtr) { e.RequestGlobalSync("an operator"); };
  const Stimulus overflow = [](PullEngine& e, CallPtr) {
    for (int i = 0; i <= 1024; ++i) {
      ASSERT_TRUE(e.AddToPullList(MapEvent(fmt::format("m{}", i))).ok());
    }
  };
  const Case cases[] = {
      {"idle, a command fails", State::kIdle, fail, true, State::kGlobalReset, "a sync"},
      {"idle, the tick queue overflows", State::kIdle, overflow, false, State::kGlobalReset,
       "dropped"},
      {"idle, an operator asks", State::kIdle, operator_asks, false, State::kGlobalReset,
       "a sync"},
      {"idle, an event", State::kIdle, event, false, State::kIdle, "queued X"},
      {"owed, the engine begins the sync", State::kGlobalReset, nullptr, false,
       State::kInGlobalUpdatePeriod, ""},
      {"owed, an event never cancels it", State::kGlobalReset, event, false, State::kGlobalReset,
       "a sync"},
      {"in a sync, an event is dropped", State::kInGlobalUpdatePeriod, event, false,
       State::kRunAddToPullList, "dropped"},
      {"in a sync, the tick queue overflows", State::kInGlobalUpdatePeriod, overflow, false,
       State::kRunAddToPullList, "dropped"},
      {"in a sync, an operator asks", State::kInGlobalUpdatePeriod, operator_asks, false,
       State::kRunAddToPullList, "dropped"},
      {"in a sync, it succeeds", State::kInGlobalUpdatePeriod, succeed_sync, true, State::kIdle,
       ""},
      {"in a sync, it fails", State::kInGlobalUpdatePeriod, fail_sync, true, State::kGlobalReset,
       "a sync"},
      {"owed once more, the sync succeeds", State::kRunAddToPullList, succeed_sync, true,
       State::kGlobalReset, "a sync"},
      {"owed once more, the sync fails", State::kRunAddToPullList, fail_sync, true,
       State::kGlobalReset, "a sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kNoon);
    PullEngine engine(clock, registry_, HalfJitter);
    TurnGate gate;
    EngineHooks hooks;
    hooks.before_turn = gate.Hook();
    engine.SetHooks(std::move(hooks));
    engine.Initialize();
    EngineThread thread(engine, script_);
    // Into "from": the start-up sync runs (in a sync, and with an event
    // owed once more); or it ends and a command of the engine's own runs
    // (idle), and fails (owed).
    CallPtr running = script_.Next();
    ASSERT_TRUE(running);
    bool in_sync = true;
    if (c.from == State::kRunAddToPullList) {
      ASSERT_TRUE(engine.AddToPullList(MapEvent("E")).ok());
    }
    if (c.from == State::kIdle || c.from == State::kGlobalReset) {
      running->Finish();
      script_.Next()->Finish();
      ASSERT_TRUE(testing::Eventually([&] { return engine.syncState() == State::kIdle; }));
      clock.Advance(seconds(61));  // past the minute's pause
      ASSERT_TRUE(engine.AddToPullList(TaskEvent("busy")).ok());
      running = script_.Next();
      ASSERT_TRUE(running);
      in_sync = false;
    }
    gate.Arm();
    if (c.from == State::kGlobalReset) {
      running->Finish(Error("boom"));
      running = nullptr;
      ASSERT_TRUE(gate.WaitHeld());
    }
    ASSERT_EQ(engine.syncState(), c.from);

    if (c.stimulus) c.stimulus(engine, running);
    if (!c.ends_running) {
      if (c.to == State::kInGlobalUpdatePeriod) {
        gate.Release();
        CallPtr sync = script_.Next();
        ASSERT_TRUE(sync);
        EXPECT_EQ(engine.syncState(), c.to);
        sync->Finish();
        script_.Next()->Finish();
        continue;
      }
      EXPECT_EQ(engine.syncState(), c.to);
      // What runs ends well.
      if (running) running->Finish();
      if (running && in_sync) script_.Next()->Finish();
    }
    ASSERT_TRUE(gate.WaitHeld()) << "the engine did not come to its next turn";
    if (c.ends_running) {
      EXPECT_EQ(engine.syncState(), c.to);
    }
    const size_t waiting = engine.waitListSize();
    gate.Release();
    if (c.then == "a sync" || c.then == "dropped") {
      if (c.then == "dropped") {
        EXPECT_EQ(waiting, 0u) << "the wait list was kept";
      }
      // Past a back-off, if there is one.
      if (clock.WaitForSleepers(1, std::chrono::milliseconds(100))) clock.Advance(seconds(100));
      FinishFullSync(script_);
    } else if (c.then.rfind("queued ", 0) == 0) {
      CallPtr next = script_.Next();
      ASSERT_TRUE(next);
      EXPECT_FALSE(next->full);
      EXPECT_EQ(next->uuid, c.then.substr(7));
      next->Finish();
    } else {
      EXPECT_TRUE(testing::Eventually([&] { return engine.syncState() == State::kIdle; }));
      EXPECT_FALSE(script_.HasPendingCall());
    }
  }
}

TEST_F(PullEngineTest, ReductionRules) {
  struct Case {
    const char* name;
    std::vector<WatchEventPtr> events;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"full update removes every queued command of its type",
       {MapEvent("A"), TaskEvent("T"), MapEvent("B"), MapEvent("", 1)},
       {"ROBOT.cron_task/T", "ROBOT.work_map/"}},
      {"incremental without uuid counts as full",
       {TaskEvent("A"), TaskEvent("B"), TaskEvent("", 2)},
       {"ROBOT.cron_task/"}},
      {"same uuid removed whatever its type", {TaskEvent("A"), MapEvent("A")}, {"ROBOT.work_map/A"}},
      {"queued full update carrying the uuid is removed",
       {MapEvent("A", 1), MapEvent("A", 2)},
       {"ROBOT.work_map/A"}},
      {"uuids compare byte for byte", {MapEvent("a"), MapEvent("A")},
       {"ROBOT.work_map/a", "ROBOT.work_map/A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullEngine engine(clock_, registry_);
    for (const auto& e : c.events) ASSERT_TRUE(engine.AddToPullList(e).ok());
    std::vector<std::string> got;
    for (const auto& cmd : engine.waitList()) got.push_back(cmd->GetType() + "/" + cmd->GetUuid());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(engine.pendingTicks(), c.events.size());
  }
}

TEST_F(PullEngineTest, OnlyTheLastOfThreeSameUuidCommandsStaysAtTheTail) {
  ASSERT_TRUE(engine_.AddToPullList(MapEvent("U", 2, 1)).ok());
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("X", 2, 2)).ok());
  ASSERT_TRUE(engine_.AddToPullList(MapEvent("U", 2, 3)).ok());
  ASSERT_TRUE(engine_.AddToPullList(MapEvent("U", 2, 4)).ok());
  const auto list = engine_.waitList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->GetUuid(), "X");
  EXPECT_EQ(list[1]->event()->seq(), 4);
  EXPECT_THAT(capture_->text(), HasSubstr("addAndReducePullCommand, pullComand is {type: \"ROBOT.work_map\" uuid: \"U\"}"));
}

TEST_F(PullEngineTest, EventsThatMakeNoCommandPostNoTick) {
  Error err = engine_.AddToPullList(nullptr);
  EXPECT_EQ(err.text(), "event is nil");
  EXPECT_THAT(capture_->text(), HasSubstr("AddToPullList, event is <nil>"));

  const PullCommandRegistry only_maps = {registry_.begin()->first == kWorkMapKey
                                             ? *registry_.begin()
                                             : *registry_.rbegin()};
  PullEngine engine(clock_, only_maps);
  err = engine.AddToPullList(TaskEvent("A", 2, 5));
  EXPECT_EQ(err.text(),
            R"(failed to NewPullCommand, seq: 5 eventType: EventIncrementalUpdate table: "cloud_cron_task" uuid: "A")");
  EXPECT_EQ(engine.pendingTicks(), 0u);
  EXPECT_EQ(engine_.pendingTicks(), 0u);
}

TEST_F(PullEngineTest, StartupRunsAGlobalSyncWithoutTickOrPause) {
  Start();
  CallPtr first = script_.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->full);
  EXPECT_EQ(first->uuid, "");
  first->Finish();
  CallPtr second = script_.Next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->full);
  EXPECT_NE(first->type, second->type);
  second->Finish();
  ASSERT_TRUE(testing::Eventually([&] { return engine_.lastGlobalUpdateTime() == UnixSeconds(kNoon); }));
  EXPECT_FALSE(engine_.globalReset());
  EXPECT_EQ(engine_.pendingTicks(), 0u);

  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("[INFO] start pullEngine RunForever"));
  EXPECT_THAT(log, HasSubstr("[INFO] globalReset is true, start global sync"));
  EXPECT_THAT(log, HasSubstr("start pullComand.GetResource, pullComand is {type: \"ROBOT.cron_task\" uuid: \"\"}"));
  EXPECT_THAT(log, Not(HasSubstr("sleep a while")));
}

TEST_F(PullEngineTest, EventDuringGlobalSyncIsDroppedAndCausesOneMoreSync) {
  for (bool first_sync_fails : {false, true}) {
    SCOPED_TRACE(first_sync_fails ? "first sync fails" : "first sync succeeds");
    PullEngine engine(clock_, registry_, HalfJitter);
    engine.Initialize();
    std::stop_source stop;
    std::thread t([&] { engine.RunForever(stop.get_token()); });

    CallPtr c = script_.Next();
    ASSERT_TRUE(c);
    ASSERT_TRUE(engine.AddToPullList(MapEvent("U")).ok());
    EXPECT_EQ(engine.waitListSize(), 0u) << "the command is dropped during a sync";
    EXPECT_TRUE(engine.globalReset());
    c->Finish(first_sync_fails ? Error("boom") : Error::Ok());
    // The second type lists either way.
    script_.Next()->Finish();
    // A failed sync is followed by its back-off; a successful one by nothing,
    // since no sync has succeeded yet without an event during it.
    if (first_sync_fails) PassBackoff(clock_);

    for (int i = 0; i < 2; ++i) {
      CallPtr again = script_.Next();
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->full);
      again->Finish();
    }
    ASSERT_TRUE(testing::Eventually([&] { return !engine.globalReset(); }));
    // The event's tick finds an empty list; the next event runs by itself.
    ASSERT_TRUE(engine.AddToPullList(TaskEvent("V")).ok());
    CallPtr v = script_.Next();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->uuid, "V");
    v->Finish();
    EXPECT_THAT(capture_->text(), Not(HasSubstr("failed to StartGlobalSync")));
    EXPECT_THAT(capture_->text(), Not(HasSubstr("sleep a while")));

    stop.request_stop();
    t.join();
  }
}

// An operator's request (systemctl reload) owes a global sync, as a failed
// pull does: it runs when the engine is idle; during a sync, any number of
// requests owe one more, not one each.
TEST_F(PullEngineTest, AnOperatorsRequestOwesOneGlobalSync) {
  Start();
  FinishStartupSync();
  clock_.Advance(seconds(61));
  engine_.RequestGlobalSync("SIGHUP");
  CallPtr first = script_.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->full);
  for (int i = 0; i < 3; ++i) engine_.RequestGlobalSync("SIGHUP");
  first->Finish();
  script_.Next()->Finish();
  // The one more sync follows at once, as after an event during a sync.
  for (int i = 0; i < 2; ++i) {
    CallPtr again = script_.Next();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->full);
    again->Finish();
  }
  ASSERT_TRUE(testing::Eventually([&] { return !engine_.globalReset(); }));
  // An event runs by itself next: no third sync came before it.
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("V")).ok());
  CallPtr v = script_.Next();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->uuid, "V") << "one more sync, not one a request";
  v->Finish();
  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("[INFO] global sync requested by SIGHUP"));
}

TEST_F(PullEngineTest, FailedCommandLeadsToAGlobalSync) {
  Start();
  FinishStartupSync();
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
  CallPtr a = script_.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->uuid, "A");
  EXPECT_FALSE(a->full);
  clock_.Advance(seconds(61));
  a->Finish(Error("stream error, resource is nil"));
  CallPtr sync = script_.Next();
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->full);
  sync->Finish();
  EXPECT_THAT(capture_->text(),
              HasSubstr("[ERROR] failed to pullComand.GetResource, err: stream error, resource is nil"));
}

// A library's exception inside a pull (a JSON library refusing a header's
// bytes, say) fails that pull like an error: logged at error level with its
// text, then a global sync, and the engine thread goes on.
TEST_F(PullEngineTest, APullThatThrowsFailsAsThatPull) {
  Start();
  CallPtr first = script_.Next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->full);
  first->Throw(std::make_exception_ptr(std::runtime_error("invalid UTF-8 byte at index 1")));
  script_.Next()->Finish();
  PassBackoff(clock_);
  FinishStartupSync();

  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
  CallPtr a = script_.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->uuid, "A");
  clock_.Advance(seconds(61));
  a->Throw(std::make_exception_ptr(42));
  CallPtr sync = script_.Next();
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->full);
  sync->Finish();

  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr(", failed to pullComand.GetResource, err: the pull ended with an "
                             "exception: invalid UTF-8 byte at index 1, uuid is "));
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to pullComand.GetResource, err: the pull ended "
                             "with an exception of unknown type"));
}

// Recovery is never cancelled: an event that comes between a failed command
// and the engine's next turn is queued, and the global sync runs first.
TEST_F(PullEngineTest, EventBetweenFailureAndNextTurnDoesNotCancelTheSync) {
  Start();
  FinishStartupSync();
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
  CallPtr a = script_.Next();
  ASSERT_TRUE(a);

  // The failure ends the turn; the gate holds the engine before the next.
  gate_.Arm();
  clock_.Advance(seconds(61));
  a->Finish(Error("boom"));
  ASSERT_TRUE(gate_.WaitHeld());
  ASSERT_TRUE(engine_.globalReset());
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("B")).ok());
  EXPECT_TRUE(engine_.globalReset());
  EXPECT_EQ(WaitListUuids(), std::vector<std::string>{"ROBOT.cron_task/B"});
  gate_.Release();

  for (int i = 0; i < 2; ++i) {
    CallPtr sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full) << "the event cancelled the global sync";
    sync->Finish();
  }
  CallPtr b = script_.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->uuid, "B");
  b->Finish();
}

// The changes that an overflow dropped are pulled by the global sync it
// asked for, even when an event finds room in the tick queue before the
// engine's next turn.
TEST_F(PullEngineTest, AnOverflowsSyncRunsWhenLaterEventsFindRoom) {
  Start();
  FinishStartupSync();
  clock_.Advance(seconds(61));
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("busy")).ok());
  CallPtr busy = script_.Next();
  ASSERT_TRUE(busy);
  for (int i = 0; i <= 1024; ++i) {
    ASSERT_TRUE(engine_.AddToPullList(MapEvent(fmt::format("m{}", i))).ok());
  }
  ASSERT_EQ(engine_.waitListSize(), 0u) << "the overflow dropped the wait list";

  // An event is on its way into the wait list while the engine ends the
  // long command and takes its next turn.
  auto late_gate = std::make_shared<log::GateHook>(
      "addAndReducePullCommand, pullComand is {type: \"ROBOT.cron_task\" uuid: \"late\"}");
  log::L().AddHook(late_gate);
  auto late = std::async(std::launch::async, [&] { return engine_.AddToPullList(TaskEvent("late")); });
  ASSERT_TRUE(late_gate->WaitEntered());
  busy->Finish();
  // Either the engine makes room by taking a tick, or it has begun the sync.
  ASSERT_TRUE(testing::Eventually(
      [&] { return engine_.pendingTicks() < 1024 || script_.HasPendingCall(); }));
  late_gate->Release();
  ASSERT_EQ(late.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(late.get().ok());

  for (int i = 0; i < 2; ++i) {
    CallPtr sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full) << "the overflow's global sync was cancelled: m0..m1024 are lost";
    sync->Finish();
  }
  // "late" came before that sync began, so the sync covered it too.
}

// An event dropped during a sync is owed the next global sync, and another
// event that arrives between the end of that sync and the engine's next
// turn does not cancel it.
TEST_F(PullEngineTest, EventAfterASyncThatDroppedOneDoesNotCancelTheOwedSync) {
  Start();
  CallPtr first = script_.Next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(engine_.AddToPullList(MapEvent("E1")).ok());  // dropped

  // The sync ends; the gate holds the engine before its next turn.
  gate_.Arm();
  first->Finish();
  script_.Next()->Finish();
  ASSERT_TRUE(gate_.WaitHeld());
  ASSERT_FALSE(engine_.inGlobalUpdatePeriod());
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("E2")).ok());
  EXPECT_TRUE(engine_.globalReset()) << "E2 cancelled the sync owed to E1";
  gate_.Release();

  CallPtr next = script_.Next();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->full) << "E1 is owed a global sync";
  next->Finish();
  script_.Next()->Finish();
  CallPtr e2 = script_.Next();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->uuid, "E2");
  e2->Finish();
}

// The minute's pause is measured on monotonic time in whole seconds: a wall
// clock that NTP steps by a day neither skips it nor stretches it.
TEST_F(PullEngineTest, PauseBeforeGlobalSyncCountsWholeSecondsOfMonotonicTime) {
  struct Case {
    milliseconds last_success;  // after noon
    milliseconds due;
    std::chrono::hours wall_step;  // between the success and the failure
    bool pause;
  };
  const Case cases[] = {
      {milliseconds(900), seconds(59), std::chrono::hours(0), true},
      {milliseconds(900), seconds(60), std::chrono::hours(0), false},
      {milliseconds(0), milliseconds(59999), std::chrono::hours(0), true},
      {milliseconds(900), seconds(59), std::chrono::hours(24), true},
      {milliseconds(900), seconds(61), std::chrono::hours(-24), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.last_success.count() << "ms/" << c.due.count()
                                      << "ms, wall step " << c.wall_step.count() << "h");
    ManualClock clock(kNoon);
    PullEngine engine(clock, registry_, HalfJitter);
    engine.Initialize();
    EngineThread running(engine, script_);

    script_.Next()->Finish();
    clock.Advance(c.last_success);
    script_.Next()->Finish();
    ASSERT_TRUE(testing::Eventually([&] { return engine.lastGlobalUpdateTime() == UnixSeconds(kNoon); }));

    ASSERT_TRUE(engine.AddToPullList(TaskEvent("A")).ok());
    CallPtr a = script_.Next();
    ASSERT_TRUE(a);
    clock.Advance(c.due - c.last_success);
    clock.StepWall(c.wall_step);
    const size_t lines_before = capture_->text().size();
    a->Finish(Error("boom"));
    if (c.pause) {
      ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10))) << "no pause";
      EXPECT_THAT(capture_->text().substr(lines_before),
                  HasSubstr("start global sync, sleep a while since globalReset's interval is less than 60"));
      EXPECT_FALSE(script_.HasPendingCall());
      clock.Advance(seconds(74));
      EXPECT_FALSE(script_.HasPendingCall());
      clock.Advance(seconds(1));  // always the full 60 seconds, jittered
    }
    CallPtr sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full);
    if (!c.pause) {
      EXPECT_THAT(capture_->text().substr(lines_before), Not(HasSubstr("sleep a while")));
    }
    sync->Finish();
    script_.Next()->Finish();
  }
}

// Robots that failed together draw their waits apart: each wait, pause
// included, lasts its length plus a random share of up to half of it.
TEST_F(PullEngineTest, EveryWaitIsLengthenedByItsRandomShare) {
  // Sleeps through "wait" and finds no call before its end.
  auto pass = [](ManualClock& clock, Script& script, milliseconds wait) {
    ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10)));
    clock.Advance(wait - milliseconds(5));
    ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10)));
    EXPECT_FALSE(script.HasPendingCall()) << "woke before " << wait.count() << " ms";
    clock.Advance(milliseconds(10));
  };
  struct Case {
    double share;
    milliseconds connection_pause, backoff, minute;
  };
  const Case cases[] = {
      {0.0, seconds(10), seconds(1), seconds(60)},
      {1.0, seconds(15), milliseconds(1500), seconds(90)},
      {7.0, seconds(15), milliseconds(1500), seconds(90)},  // a bad draw counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "share " << c.share);
    ManualClock clock(kNoon);
    PullEngine engine(clock, registry_, [&c] { return c.share; });
    engine.Initialize();
    EngineThread running(engine, script_);

    script_.Next()->Finish(Error(ErrorKind::kConnection, "connection error: refused"));
    pass(clock, script_, c.connection_pause);
    pass(clock, script_, c.backoff);
    script_.Next()->Finish();
    script_.Next()->Finish();
    ASSERT_TRUE(testing::Eventually([&] { return engine.lastGlobalUpdateTime() != PullEngine::kZeroTimeUnix; }));

    // A failed pull within the minute after that success: the minute's pause.
    ASSERT_TRUE(engine.AddToPullList(TaskEvent("A")).ok());
    script_.Next()->Finish(Error("boom"));
    pass(clock, script_, c.minute);
    CallPtr sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full);
    sync->Finish();
    script_.Next()->Finish();
  }
}

// The kind decides, not the words: a record whose error text quotes
// "connection error" is no reason to pause. The cloud API's connection
// errors keep their line; the database's and object storage's are named
// with their address.
TEST_F(PullEngineTest, OnlyConnectionErrorsSleepTenSeconds) {
  struct Case {
    ErrorKind kind;
    std::string error;
    bool sleeps;
    Peer peer = Peer::kUnknown;
    std::string warning = "[WARN] connection error, try to reconnect apiserver !!!";
  };
  const Case cases[] = {
      {ErrorKind::kConnection, "rpc error: code = Unavailable desc = connection error: refused",
       true},
      {ErrorKind::kConnection, "Error 2013: Lost connection to server during query", true,
       Peer::kDatabase,
       "[WARN] database 127.0.0.1:3306: connection error, the sync waits for it: Error 2013: "
       "Lost connection to server during query"},
      {ErrorKind::kConnection, "RequestError: send request failed: Couldn't connect to server",
       true, Peer::kObjectStorage,
       "[WARN] object storage 127.0.0.1:3306: connection error, the sync waits for it: "
       "RequestError: send request failed: Couldn't connect to server"},
      {ErrorKind::kOther, "EOF", false},
      {ErrorKind::kOther, "rpc error: code = Internal desc = upstream said: connection error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ManualClock clock(kNoon);
    PullEngine engine(clock, registry_, HalfJitter);
    engine.Initialize();
    std::stop_source stop;
    std::thread t([&] { engine.RunForever(stop.get_token()); });
    const size_t before = capture_->text().size();

    script_.Next()->Finish(Error(c.kind, c.error).AtPeer(c.peer, "127.0.0.1:3306"));
    // A peer that cannot be reached ends the sync; any other failure lets
    // the second type list.
    if (!c.sleeps) script_.Next()->Finish();
    const std::string failed = "[INFO] failed to StartGlobalSync, err: " + c.error;
    if (c.sleeps) {
      clock.WaitForSleepers(1);
      EXPECT_THAT(capture_->text().substr(before), HasSubstr(c.warning));
      if (c.peer != Peer::kUnknown) {
        EXPECT_THAT(capture_->text().substr(before), Not(HasSubstr("try to reconnect apiserver")));
      }
      EXPECT_THAT(capture_->text().substr(before), Not(HasSubstr(failed)));
      clock.Advance(milliseconds(12500));
    }
    // Then the back-off of one failed sync: 1.25 seconds.
    clock.WaitForSleepers(1);
    EXPECT_THAT(capture_->text().substr(before), HasSubstr(failed));
    clock.Advance(milliseconds(1250));
    CallPtr retry = script_.Next();
    ASSERT_TRUE(retry) << capture_->text().substr(before);
    EXPECT_TRUE(retry->full);
    if (!c.sleeps) {
      EXPECT_THAT(capture_->text().substr(before), Not(HasSubstr("try to reconnect apiserver")));
    }
    retry->Finish();
    script_.Next()->Finish();
    stop.request_stop();
    t.join();
  }
}

// A type that fails keeps no other type from its listing: the sync lists
// both, each failure with its type's error code, and counts as failed.
TEST_F(PullEngineTest, AGlobalSyncListsEveryTypeWhateverFailsBefore) {
  Start();
  std::map<std::string, std::string> code_for = {{"ROBOT.work_map", "101300004"},
                                                 {"ROBOT.cron_task", "101300005"}};
  struct Case {
    const char* name;
    Error first;
    Error second;
    std::string want;  // the sync's error
  };
  const Case cases[] = {
      {"the first type fails", Error("boom1"), Error::Ok(), "boom1"},
      {"both fail: the first failure is the sync's", Error("boom1"), Error("boom2"), "boom1"},
      {"the second fails", Error::Ok(), Error("boom2"), "boom2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = capture_->text().size();
    CallPtr first = script_.Next();
    ASSERT_TRUE(first);
    first->Finish(c.first);
    CallPtr second = script_.Next();
    ASSERT_TRUE(second) << "the second type waited behind the first's failure";
    EXPECT_TRUE(second->full);
    EXPECT_NE(second->type, first->type);
    second->Finish(c.second);
    PassBackoff(clock_);
    const std::string log = capture_->text().substr(before);
    EXPECT_THAT(log, HasSubstr("[INFO] failed to StartGlobalSync, err: " + c.want));
    for (const auto& [call, err] : {std::pair{first, &c.first}, std::pair{second, &c.second}}) {
      const std::string line = "[ERROR] ErrorCode: " + code_for[call->type] +
                               ", failed to pullComand.GetResource, err: " + err->text() +
                               ", uuid is  ";
      EXPECT_EQ(log.find(line) != std::string::npos, !err->ok()) << line;
    }
  }
  script_.Next()->Finish();
  script_.Next()->Finish();
  ASSERT_TRUE(testing::Eventually([&] { return !engine_.globalReset(); }));
}

TEST_F(PullEngineTest, TickQueueOverflowDropsTheWaitListAndRequestsASync) {
  Start();
  FinishStartupSync();
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("busy")).ok());
  CallPtr busy = script_.Next();
  ASSERT_TRUE(busy);

  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(engine_.AddToPullList(MapEvent(fmt::format("m{}", i))).ok());
  }
  EXPECT_EQ(engine_.pendingTicks(), 1024u);
  EXPECT_EQ(engine_.waitListSize(), 1024u);
  EXPECT_FALSE(engine_.globalReset());

  ASSERT_TRUE(engine_.AddToPullList(MapEvent("overflow")).ok());
  EXPECT_EQ(engine_.pendingTicks(), 1024u) << "no tick is posted";
  EXPECT_EQ(engine_.waitListSize(), 0u);
  EXPECT_TRUE(engine_.globalReset());

  clock_.Advance(seconds(61));
  busy->Finish();
  for (int i = 0; i < 2; ++i) {
    CallPtr sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full);
    sync->Finish();
  }
  // The piled-up ticks are consumed one per turn, running nothing.
  ASSERT_TRUE(testing::Eventually([&] { return engine_.pendingTicks() == 0; }));
  EXPECT_FALSE(script_.HasPendingCall());
  ASSERT_TRUE(engine_.AddToPullList(MapEvent("after")).ok());
  CallPtr after = script_.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->uuid, "after");
  after->Finish();
}

// The hourly tick writes the status line with the command that runs, while
// it runs, and wakes the engine once; the line shows the wall clock,
// wherever NTP stepped it.
TEST_F(PullEngineTest, HourlyTickWritesTheStatusLineAndPostsOneTick) {
  Start();
  CallPtr startup = script_.Next();
  ASSERT_TRUE(startup);
  clock_.Advance(seconds(3600));
  engine_.HourlyTick();
  EXPECT_THAT(capture_->text(),
              HasSubstr("tick check in " + std::to_string(UnixSeconds(kNoon) + 3600) +
                        ", len of tickRunQueue is 0, lastGlobalUpdateTime is -62135596800, "
                        "p.curPlan is <nil>"));
  EXPECT_EQ(engine_.pendingTicks(), 1u);
  startup->Finish();
  script_.Next()->Finish();
  // The tick runs nothing: the wait list is empty.
  ASSERT_TRUE(testing::Eventually([&] { return engine_.pendingTicks() == 0; }));
  EXPECT_FALSE(script_.HasPendingCall());

  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
  CallPtr a = script_.Next();
  ASSERT_TRUE(a);
  clock_.StepWall(std::chrono::hours(-24));
  clock_.Advance(seconds(3600));
  engine_.HourlyTick();
  EXPECT_THAT(capture_->text(),
              HasSubstr("tick check in " + std::to_string(clock_.NowUnix()) +
                        ", len of tickRunQueue is 0, lastGlobalUpdateTime is " +
                        std::to_string(UnixSeconds(kNoon) + 3600) +
                        ", p.curPlan is {type: \"ROBOT.cron_task\" uuid: \"A\"}"));
  a->Finish();
}

TEST(PullEngineBackoffTest, DoublesFromOneSecondUpToAMinute) {
  const int64_t want[] = {0, 1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(PullEngine::GlobalSyncBackoff(k), seconds(want[k])) << "k = " << k;
  }
  EXPECT_EQ(PullEngine::GlobalSyncBackoff(1000), seconds(60));
}

// The engine sleeps through each back-off, and only then runs the next
// global sync; a success starts the count again.
TEST_F(PullEngineTest, FailedGlobalSyncsWaitLongerEachTimeUntilOneSucceeds) {
  Start();
  CallPtr sync = script_.Next();
  ASSERT_TRUE(sync);
  const milliseconds waits[] = {milliseconds(1250),  milliseconds(2500),  milliseconds(5000),
                                milliseconds(10000), milliseconds(20000), milliseconds(40000),
                                milliseconds(75000), milliseconds(75000)};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(::testing::Message() << "failure " << i + 1);
    sync->Finish(Error("RequestError: send request failed: Connection refused"));
    script_.Next()->Finish(Error("RequestError: send request failed: Connection refused"));
    clock_.WaitForSleepers(1);
    EXPECT_THAT(capture_->text(), HasSubstr(std::to_string(i + 1) +
                                            " global syncs failed in a row, next one in "));
    clock_.Advance(waits[i] - milliseconds(5));
    clock_.WaitForSleepers(1);
    EXPECT_FALSE(script_.HasPendingCall()) << "the next sync started before its back-off ended";
    clock_.Advance(milliseconds(10));
    sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full);
  }
  sync->Finish();
  script_.Next()->Finish();
  ASSERT_TRUE(testing::Eventually([&] { return !engine_.globalReset(); }));

  // After the success, a failed command's global sync starts without a
  // back-off (the minute since the success has passed), and its own failure
  // waits one second again.
  clock_.Advance(seconds(120));
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
  script_.Next()->Finish(Error("boom"));
  sync = script_.Next();
  ASSERT_TRUE(sync);
  sync->Finish(Error("boom"));
  script_.Next()->Finish();
  clock_.WaitForSleepers(1);
  EXPECT_THAT(capture_->text(), HasSubstr("1 global syncs failed in a row, next one in 1.250s"));
  clock_.Advance(milliseconds(1250));
  sync = script_.Next();
  ASSERT_TRUE(sync);
  sync->Finish();
  script_.Next()->Finish();
}

Error Busy(Pushback::Wait kind, Duration wait = {}) {
  return Error("rpc error: code = ResourceExhausted desc = busy")
      .WithPushback({Pushback::Source::kApi, kind, wait});
}

// A busy server's pushback holds the next global sync back for exactly as
// long as it asked (at most half an hour): it has spread its clients
// already. Without a time it is the ordinary back-off with its jitter, never
// a retry at once.
TEST_F(PullEngineTest, AGlobalSyncWaitsAsLongAsABusyServerAsks) {
  using Wait = Pushback::Wait;
  struct Case {
    const char* name;
    Error failure;
    Duration want;  // the engine's own back-offs with the test's jitter of a quarter
  };
  const Case cases[] = {
      {"twenty seconds", Busy(Wait::kFor, seconds(20)), seconds(20)},
      {"two hours are half an hour", Busy(Wait::kFor, std::chrono::hours(2)), seconds(1800)},
      {"do not retry soon: the longest back-off", Busy(Wait::kLongest), seconds(75)},
      {"no time: the ordinary back-off", Busy(Wait::kOrdinary), milliseconds(1250)},
      {"a shorter time than the back-off", Busy(Wait::kFor, milliseconds(100)),
       milliseconds(1250)},
      {"object storage's too", Error("SlowDown: slow down (status code: 503)")
                                   .WithPushback({Pushback::Source::kObjectStorage, Wait::kFor,
                                                  seconds(8)}),
       seconds(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kNoon);
    PullEngine engine(clock, registry_, HalfJitter);
    std::vector<Pushback::Source> counted;
    EngineHooks hooks;
    hooks.server_pushback = [&](const Pushback& p) { counted.push_back(p.source); };
    engine.SetHooks(std::move(hooks));
    engine.Initialize();
    EngineThread thread(engine, script_);
    CallPtr first = script_.Next();
    ASSERT_TRUE(first);
    first->Finish(c.failure);
    // The server asked the engine to wait: the sync ends there.
    clock.WaitForSleepers(1);
    EXPECT_FALSE(script_.HasPendingCall()) << "the sync went on after the pushback";
    clock.Advance(c.want - milliseconds(5));
    clock.WaitForSleepers(1);
    EXPECT_FALSE(script_.HasPendingCall()) << "the next sync came before the wait ended";
    clock.Advance(milliseconds(10));
    CallPtr again = script_.Next();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->full);
    EXPECT_EQ(again->type, first->type);
    again->Finish();
    script_.Next()->Finish();
    ASSERT_TRUE(testing::Eventually([&] { return !engine.globalReset(); }));
    EXPECT_EQ(counted, std::vector<Pushback::Source>{c.failure.pushback()->source});
  }
}

// An event's pull that a busy server refuses is followed by a global sync
// only once the wait it asked for has passed.
TEST_F(PullEngineTest, APushedBackPullHoldsTheGlobalSyncBack) {
  Start();
  FinishStartupSync();
  clock_.Advance(seconds(61));
  for (const auto& [failure, want] : {std::pair{Busy(Pushback::Wait::kOrdinary), milliseconds(1250)},
                                     std::pair{Busy(Pushback::Wait::kFor, seconds(20)),
                                               milliseconds(20000)}}) {
    SCOPED_TRACE(want.count());
    ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
    CallPtr a = script_.Next();
    ASSERT_TRUE(a);
    a->Finish(failure);
    clock_.WaitForSleepers(1);
    EXPECT_FALSE(script_.HasPendingCall()) << "retried at once";
    clock_.Advance(want - milliseconds(5));
    clock_.WaitForSleepers(1);
    EXPECT_FALSE(script_.HasPendingCall());
    clock_.Advance(milliseconds(10));
    FinishFullSync(script_);
    ASSERT_TRUE(testing::Eventually([&] { return !engine_.globalReset(); }));
    clock_.Advance(seconds(61));
  }
}

// A sync that a busy server stopped at its second type goes on with that
// type after the wait: the first, listed to its end, is not listed again.
// Any other end of a sync lists everything again.
TEST_F(PullEngineTest, ASyncStoppedByAPushbackGoesOnWhereItStopped) {
  Start();
  CallPtr first = script_.Next();
  ASSERT_TRUE(first);
  first->Finish();
  CallPtr second = script_.Next();
  ASSERT_TRUE(second);
  second->Finish(Busy(Pushback::Wait::kFor, seconds(4)));
  clock_.WaitForSleepers(1);
  clock_.Advance(seconds(5));
  CallPtr resumed = script_.Next();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->type, second->type) << "the first type was listed again";
  // Stopped again at the same type, then a failure of another kind: the
  // sync after it starts from the first type.
  resumed->Finish(Busy(Pushback::Wait::kFor, seconds(4)));
  clock_.WaitForSleepers(1);
  clock_.Advance(seconds(5));
  resumed = script_.Next();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->type, second->type);
  resumed->Finish(Error("boom"));
  PassBackoff(clock_);
  CallPtr all = script_.Next();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->type, first->type);
  all->Finish();
  script_.Next()->Finish();
  ASSERT_TRUE(testing::Eventually([&] { return !engine_.globalReset(); }));
  EXPECT_THAT(capture_->text(), HasSubstr(first->type + " was listed before the server asked to "
                                          "wait; the global sync goes on with the next type"));
}

// A robot whose change events were lost is healed by the resync: a global
// sync once the interval (lengthened by the jitter) has passed since the
// last success, on the monotonic clock, and again after each success.
TEST_F(PullEngineTest, AResyncRunsOnceTheIntervalHasPassedSinceTheLastSuccess) {
  engine_.SetResyncInterval(std::chrono::minutes(10));
  Start();
  EXPECT_FALSE(engine_.SinceLastGlobalSync().has_value());
  FinishStartupSync();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    clock_.StepWall(std::chrono::hours(-48));  // changes nothing
    clock_.Advance(milliseconds(12 * 60 * 1000 + 29 * 1000));
    engine_.ResyncIfDue();
    EXPECT_FALSE(engine_.globalReset()) << "resynced before 10 minutes and a quarter";
    EXPECT_EQ(engine_.SinceLastGlobalSync(), milliseconds(749000));
    clock_.Advance(seconds(1));
    engine_.ResyncIfDue();
    engine_.ResyncIfDue();  // one request, however often it is asked
    FinishFullSync(script_);
    ASSERT_TRUE(testing::Eventually([&] { return !engine_.globalReset(); }));
    EXPECT_FALSE(script_.HasPendingCall());
  }
  EXPECT_THAT(capture_->text(), HasSubstr("[INFO] global sync requested by resync"));

  // Without an interval, no resync ever comes.
  ManualClock clock(kNoon);
  PullEngine never(clock, registry_, HalfJitter);
  never.Initialize();
  EngineThread thread(never, script_);
  script_.Next()->Finish();
  script_.Next()->Finish();
  ASSERT_TRUE(testing::Eventually([&] { return !never.globalReset(); }));
  clock.Advance(std::chrono::hours(24 * 365));
  never.ResyncIfDue();
  EXPECT_FALSE(never.globalReset());
}

// An event that arrives while the engine backs off is queued, as during the
// minute's pause, and its command runs after the sync.
TEST_F(PullEngineTest, EventDuringBackoffIsQueuedAndRunsAfterTheSync) {
  Start();
  CallPtr sync = script_.Next();
  ASSERT_TRUE(sync);
  sync->Finish(Error("boom"));
  script_.Next()->Finish();
  clock_.WaitForSleepers(1);
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("A")).ok());
  EXPECT_EQ(WaitListUuids(), std::vector<std::string>{"ROBOT.cron_task/A"});
  clock_.Advance(milliseconds(1250));
  for (int i = 0; i < 2; ++i) {
    sync = script_.Next();
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->full) << "the sync runs after the back-off all the same";
    sync->Finish();
  }
  CallPtr a = script_.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->uuid, "A");
  a->Finish();
}

// The hourly tick may fill the queue's last place between the engine's test
// and its post; the event must then take the overflow path instead of waiting.
TEST_F(PullEngineTest, AddToPullListNeverWaitsForTheEngine) {
  Start();
  FinishStartupSync();
  ASSERT_TRUE(engine_.AddToPullList(TaskEvent("busy")).ok());
  CallPtr busy = script_.Next();
  ASSERT_TRUE(busy);
  for (int i = 0; i < 1023; ++i) {
    ASSERT_TRUE(engine_.AddToPullList(MapEvent(fmt::format("m{}", i))).ok());
  }
  clock_.Advance(seconds(3600));
  engine_.HourlyTick();  // takes the last place
  ASSERT_EQ(engine_.pendingTicks(), 1024u);
  auto added = std::async(std::launch::async, [&] { return engine_.AddToPullList(MapEvent("x")); });
  ASSERT_EQ(added.wait_for(seconds(10)), std::future_status::ready) << "AddToPullList blocked";
  EXPECT_TRUE(added.get().ok());
  EXPECT_TRUE(engine_.globalReset());
  EXPECT_EQ(engine_.waitListSize(), 0u);
  busy->Finish();
  script_.Next()->Finish();
  script_.Next()->Finish();
}

// Producers add events while the engine runs commands and global syncs, some
// of which fail. Every event must be covered by a pull of its resource that
// started after the event was added: its own command, a later command for
// the same uuid or type, or a later global sync.
TEST(PullEngineStressTest, NoEventIsLost) {
  ManualClock clock(kNoon);
  std::atomic<uint64_t> stamp{0};
  std::mutex mu;
  // (type, uuid or "" for a full pull) → start stamps of pulls.
  std::map<std::pair<std::string, std::string>, std::vector<uint64_t>> pulls;
  Script script;
  std::mt19937 rng(7);
  std::mutex rng_mu;
  script.SetAutoAnswer([&](const PendingCall& c) {
    const uint64_t s = ++stamp;
    {
      std::lock_guard lock(mu);
      pulls[{c.type, c.full ? "" : c.uuid}].push_back(s);
    }
    std::lock_guard lock(rng_mu);
    return rng() % 10 == 0 ? Error("injected failure") : Error::Ok();
  });
  PullCommandRegistry registry = {{kWorkMapKey, std::make_shared<FakeCommand>(&script, "", nullptr)},
                                  {kCronTaskKey, std::make_shared<FakeCommand>(&script, "", nullptr)}};
  log::L().SetOutput(std::make_shared<log::DiscardOutput>());
  PullEngine engine(clock, registry);
  engine.Initialize();
  std::stop_source stop;
  std::thread engine_thread([&] { engine.RunForever(stop.get_token()); });
  // Moves time past the pauses and back-offs of the engine when it sleeps
  // on the clock, and ticks every hour of it, as the service's timetable
  // does.
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    int64_t since_tick = 0;
    while (pumping) {
      if (clock.sleepers() >= 1) {
        clock.Advance(seconds(61));
        since_tick += 61;
      }
      if (since_tick >= 3600) {
        engine.HourlyTick();
        since_tick = 0;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  // Runs on every way out, so a failed assertion does not leave threads
  // running.
  auto shut_down = [&, done = false]() mutable {
    if (done) return;
    done = true;
    pumping = false;
    pump.join();
    stop.request_stop();
    script.Close();
    engine_thread.join();
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
  };
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } on_exit{[&] { shut_down(); }};

  struct Added {
    std::string type;
    std::string uuid;
    uint64_t stamp;
  };
  std::vector<std::vector<Added>> added(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) {
        const bool map = (i + p) % 2 == 0;
        const std::string uuid = fmt::format("p{}-{}", p, i);
        const int type = i % 25 == 0 ? 1 : 2;
        const uint64_t s = ++stamp;
        auto e = map ? MapEvent(uuid, type) : TaskEvent(uuid, type);
        added[p].push_back({map ? kWorkMapKey : kCronTaskKey, type == 1 ? "" : uuid, s});
        EXPECT_TRUE(engine.AddToPullList(e).ok());
        if (i % 100 == 0) std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  for (auto& t : producers) t.join();
  // One last event that succeeds, once everything queued before it has run.
  ASSERT_TRUE(testing::Eventually([&] {
    return engine.pendingTicks() == 0 && engine.waitListSize() == 0 && !engine.globalReset();
  }));
  script.SetAutoAnswer([&](const PendingCall& c) {
    std::lock_guard lock(mu);
    pulls[{c.type, c.full ? "" : c.uuid}].push_back(++stamp);
    return Error::Ok();
  });
  ASSERT_TRUE(testing::Eventually([&] {
    return engine.pendingTicks() == 0 && engine.waitListSize() == 0 && !engine.globalReset();
  }));
  shut_down();

  std::lock_guard lock(mu);
  auto covered_after = [&](const std::string& type, const std::string& uuid, uint64_t s) {
    auto it = pulls.find({type, uuid});
    if (it == pulls.end()) return false;
    for (uint64_t started : it->second) {
      if (started > s) return true;
    }
    return false;
  };
  int lost = 0;
  for (const auto& list : added) {
    for (const Added& a : list) {
      if (covered_after(a.type, "", a.stamp)) continue;
      if (!a.uuid.empty() && covered_after(a.type, a.uuid, a.stamp)) continue;
      // A command for the same uuid under the other type also pulls only
      // its own type, so it does not count.
      ++lost;
      ADD_FAILURE() << "event " << a.type << "/" << a.uuid << " at " << a.stamp << " lost";
      if (lost > 5) return;
    }
  }
}

}  // namespace
}  // namespace robotsync
