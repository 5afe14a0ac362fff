#include "pull/pull_engine.h"

#include <algorithm>
#include <thread>

#include "common/error_codes.h"
#include "log/log.h"

namespace robotsync {
namespace {

// Ticks carry no data; a tick in the queue is just permission for one more turn.
constexpr char kTick = 0;

// A pull's result, also when it threw: a library's exception fails that
// pull like any error (the engine logs it and a global sync follows) and
// never ends the process.
Error RunPull(const PullCommand& command) {
  try {
    return command.GetResource();
  } catch (const std::exception& e) {
    return Error(log::Sprintf("the pull ended with an exception: %s", e.what()));
  } catch (...) {
    return Error("the pull ended with an exception of unknown type");
  }
}

}  // namespace

PullEngine::PullEngine(Clock& clock, const PullCommandRegistry& registry, RandomSource random)
    : clock_(clock), registry_(registry), random_(random ? std::move(random) : SeededRandom()) {}

// Doubles from one second: 1 failure gives 1, 2 give 2, 6 give 32, and 7 give 64, cut to 60.
// Beyond 7 the cap is returned without shifting, so a long run of failures cannot shift past the
// integer's width.
Duration PullEngine::GlobalSyncBackoff(int failures) {
  if (failures <= 0) return Duration::zero();
  const int64_t cap = kMaxBackoff.count();
  const int64_t seconds = failures > 7 ? cap : std::min<int64_t>(int64_t{1} << (failures - 1), cap);
  return std::chrono::seconds(seconds);
}

// A share of 0.5 adds a quarter, so 60 seconds become 75. Clamping keeps the result between the
// length itself and one and a half times it, even for a share out of range.
Duration PullEngine::Jittered(Duration length, double share) {
  const double extra = std::clamp(share, 0.0, 1.0) * kMaxJitter;
  return length + std::chrono::duration_cast<Duration>(length * extra);
}

Duration PullEngine::PushbackWait(const Pushback& pushback, int failures) {
  switch (pushback.kind) {
    case Pushback::Wait::kFor:
      return std::clamp<Duration>(pushback.wait, Duration::zero(), kMaxPushback);
    case Pushback::Wait::kLongest:
      return kMaxBackoff;
    case Pushback::Wait::kOrdinary:
      break;
  }
  return GlobalSyncBackoff(std::max(failures, 1));
}

void PullEngine::NoteFailure(const Error& err) {
  if (!err.pushback()) return;
  const Pushback& p = *err.pushback();
  if (hooks_.server_pushback) hooks_.server_pushback(p);
  // A time the server named is kept exactly: it has spread its clients
  // already. The engine's own back-offs keep their jitter.
  const Duration asked = PushbackWait(p, failed_global_syncs_);
  const Duration wait = p.kind == Pushback::Wait::kFor ? asked : Jittered(asked, random_());
  const SteadyTime until = clock_.Steady() + wait;
  if (!hold_until_ || until > *hold_until_) hold_until_ = until;
  log::Infof("%s asked to slow down: no global sync for %s",
             p.source == Pushback::Source::kApi ? "the cloud API" : "object storage",
             fmt::format("{:.3f}s", std::chrono::duration<double>(wait).count()));
}


void PullEngine::Initialize() {
  MutexLock lock(pullCommandMu_);
  state_ = SyncState::kGlobalReset;
}

size_t PullEngine::waitListSize() const {
  MutexLock lock(pullCommandMu_);
  return pullCommandWaitList_.size();
}

std::vector<PullCommandPtr> PullEngine::waitList() const {
  MutexLock lock(pullCommandMu_);
  return {pullCommandWaitList_.begin(), pullCommandWaitList_.end()};
}

PullEngine::SyncState PullEngine::syncState() const {
  MutexLock lock(pullCommandMu_);
  return state_;
}

bool PullEngine::globalReset() const { return syncState() != SyncState::kIdle; }

bool PullEngine::inGlobalUpdatePeriod() const {
  const SyncState s = syncState();
  return s == SyncState::kInGlobalUpdatePeriod || s == SyncState::kRunAddToPullList;
}

Error PullEngine::AddToPullList(WatchEventPtr event) {
  log::Infof("AddToPullList, event is %v", event);
  if (!event) return Error("event is nil");
  Result<PullCommandPtr> command = NewPullCommand(registry_, event);
  if (!command.ok()) return Error(log::Sprintf("failed to NewPullCommand, %v", event));

  bool dropped = false;
  {
    MutexLock lock(pullCommandMu_);
    if (state_ == SyncState::kInGlobalUpdatePeriod || state_ == SyncState::kRunAddToPullList) {
      // The sync that follows the current one covers it.
      state_ = SyncState::kRunAddToPullList;
      dropped = true;
    }
  }
  // A sync that begins between the test above and the queueing below runs
  // before this command, which then runs as well: once too often, never lost.
  if (!dropped) addAndReducePullCommand(std::move(command.value));
  checkBlockAndTick();
  return Error::Ok();
}

void PullEngine::RequestGlobalSync(const std::string& who) {
  log::Infof("global sync requested by %s", who);
  {
    MutexLock lock(pullCommandMu_);
    if (state_ == SyncState::kIdle) {
      state_ = SyncState::kGlobalReset;
    } else if (state_ == SyncState::kInGlobalUpdatePeriod) {
      state_ = SyncState::kRunAddToPullList;
    }
  }
  checkBlockAndTick();
}

void PullEngine::addAndReducePullCommand(PullCommandPtr command) {
  log::Infof("addAndReducePullCommand, pullComand is %v", command);
  const bool full = command->IsFullUpdate();
  const std::string& type = command->GetType();
  const std::string& uuid = command->GetUuid();
  MutexLock lock(pullCommandMu_);
  pullCommandWaitList_.remove_if([&](const PullCommandPtr& queued) {
    return full ? queued->GetType() == type : queued->GetUuid() == uuid;
  });
  pullCommandWaitList_.push_back(std::move(command));
}

void PullEngine::checkBlockAndTick() {
  // Never blocks: the hourly tick may fill the last place at any time.
  if (tickRun_.TryPut(kTick)) return;
  MutexLock lock(pullCommandMu_);
  pullCommandWaitList_.clear();
  state_ = (state_ == SyncState::kIdle || state_ == SyncState::kGlobalReset)
               ? SyncState::kGlobalReset
               : SyncState::kRunAddToPullList;
}

void PullEngine::RunForever(std::stop_token stop) {
  Liveness::SetCurrent(hooks_.liveness);
  log::Infof("start pullEngine RunForever");
  while (!stop.stop_requested()) RunTurn(stop);
}

void PullEngine::RunTurn(std::stop_token stop) {
  if (hooks_.before_turn) hooks_.before_turn();
  bool sync_due;
  {
    MutexLock lock(pullCommandMu_);
    curPlan_.reset();
    sync_due = state_ == SyncState::kGlobalReset;
  }
  CheckpointHere();
  if (!sync_due) {
    {
      auto waiting = NormalWaitHere();
      if (!tickRun_.Take(stop)) return;
    }
    // Another thread may have asked for a sync while the engine waited.
    MutexLock lock(pullCommandMu_);
    sync_due = state_ == SyncState::kGlobalReset;
  }
  if (sync_due) {
    RunGlobalBranch(stop);
  } else {
    RunSingleCommand();
  }
}

void PullEngine::RunGlobalBranch(std::stop_token stop) {
  log::Infof("globalReset is true, start global sync");
  Duration pause = Duration::zero();
  // Whole seconds, as the minute is counted, but of monotonic time.
  if (const std::optional<SteadyTime> last = LastGlobalSuccess();
      last && SteadySeconds(clock_.Steady()) - SteadySeconds(*last) < kMinGlobalInterval.count()) {
    log::Infof("start global sync, sleep a while since globalReset's interval is less than 60");
    pause = kMinGlobalInterval;
  }
  const Duration backoff = GlobalSyncBackoff(failed_global_syncs_);
  pause = std::max(pause, backoff);
  // What a busy server asked for is already jittered.
  Duration held = Duration::zero();
  if (hold_until_) {
    const SteadyTime now = clock_.Steady();
    if (*hold_until_ > now) held = std::chrono::ceil<Duration>(*hold_until_ - now);
    hold_until_.reset();
  }
  // Events that arrive meanwhile are queued; the sync runs all the same.
  if (pause > Duration::zero() || held > Duration::zero()) {
    const Duration wait =
        std::max(pause > Duration::zero() ? Jittered(pause, random_()) : Duration::zero(), held);
    if (backoff > Duration::zero()) {
      log::Infof("%d global syncs failed in a row, next one in %s", failed_global_syncs_,
                 fmt::format("{:.3f}s", std::chrono::duration<double>(wait).count()));
    }
    if (hooks_.global_sync_waits) hooks_.global_sync_waits(wait);
    auto waiting = NormalWaitHere();
    if (!clock_.SleepFor(wait, stop)) return;
  }

  {
    MutexLock lock(pullCommandMu_);
    state_ = SyncState::kInGlobalUpdatePeriod;
  }
  if (hooks_.global_sync_started) hooks_.global_sync_started();
  Error err = StartGlobalSync();
  bool event_arrived;
  {
    MutexLock lock(pullCommandMu_);
    event_arrived = state_ == SyncState::kRunAddToPullList;
    state_ = (event_arrived || err) ? SyncState::kGlobalReset : SyncState::kIdle;
  }
  // Only a sync that a busy server stopped goes on where it stopped; one
  // during which an event arrived lists everything again.
  if (!err.pushback() || event_arrived) listed_before_pushback_.clear();
  NoteFailure(err);
  failed_global_syncs_ = err ? failed_global_syncs_ + 1 : 0;
  if (hooks_.global_sync_done) hooks_.global_sync_done(err);
  if (event_arrived) return;  // another sync follows at once
  if (err) {
    if (err.Is(ErrorKind::kConnection)) {
      // The cloud API's own connection errors keep their line; another
      // peer's is named, with its address.
      if (err.peer() == Peer::kDatabase) {
        log::Warnf("database %s: connection error, the sync waits for it: %v", err.peer_address(), err);
      } else if (err.peer() == Peer::kObjectStorage) {
        log::Warnf("object storage %s: connection error, the sync waits for it: %v",
                   err.peer_address(), err);
      } else {
        log::Warnf("connection error, try to reconnect apiserver !!!");
      }
      auto waiting = NormalWaitHere();
      if (!clock_.SleepFor(Jittered(kConnectionErrorPause, random_()), stop)) return;
    }
    log::Infof("failed to StartGlobalSync, err: %v", err);
    return;
  }
  lastGlobalUpdateTime_ = clock_.NowUnix();
  const int64_t now_ms = SteadyMillis(clock_.Steady());
  last_success_ms_ = now_ms;
  if (resync_interval_ > Duration::zero()) {
    resync_due_ms_ = now_ms + Jittered(resync_interval_, random_()).count();
  }
}

Duration PullEngine::ResyncCheckPeriod(Duration interval) {
  return std::clamp<Duration>(interval / 60, std::chrono::seconds(1), std::chrono::minutes(1));
}

void PullEngine::ResyncIfDue() {
  const int64_t due = resync_due_ms_.load();
  if (due < 0 || SteadyMillis(clock_.Steady()) < due) return;
  // One request per success: the next is set when the resync succeeds.
  int64_t expected = due;
  if (resync_due_ms_.compare_exchange_strong(expected, -1)) RequestGlobalSync("resync");
}

std::optional<SteadyTime> PullEngine::LastGlobalSuccess() const {
  const int64_t at = last_success_ms_.load();
  if (at < 0) return std::nullopt;
  return SteadyTime(std::chrono::milliseconds(at));
}

std::optional<Duration> PullEngine::SinceLastGlobalSync() const {
  const std::optional<SteadyTime> last = LastGlobalSuccess();
  if (!last) return std::nullopt;
  return std::max(Duration::zero(), std::chrono::floor<Duration>(clock_.Steady() - *last));
}

void PullEngine::RunSingleCommand() {
  PullCommandPtr command;
  {
    MutexLock lock(pullCommandMu_);
    if (pullCommandWaitList_.empty()) return;  // the tick is used up
    command = std::move(pullCommandWaitList_.front());
    pullCommandWaitList_.pop_front();
    curPlan_ = command;
  }
  const Error err = RunPull(*command);
  if (err) {
    log::Errorf("failed to pullComand.GetResource, err: %v", err);
    {
      MutexLock lock(pullCommandMu_);
      // Only the engine thread begins a sync, so none runs now.
      state_ = SyncState::kGlobalReset;
    }
    NoteFailure(err);
    if (hooks_.pull_failed) hooks_.pull_failed(err);
  }
  if (hooks_.pull_done) hooks_.pull_done(command->GetType(), err);
}

Error PullEngine::StartGlobalSync() {
  Error failed;
  for (const PullCommandPtr& command : NewAllTypePullCommands(registry_)) {
    if (listed_before_pushback_.count(command->GetType()) > 0) {
      log::Infof("%s was listed before the server asked to wait; the global sync goes on "
                 "with the next type", command->GetType());
      continue;
    }
    log::Infof("start pullComand.GetResource, pullComand is %v", command);
    Error err = RunPull(*command);
    if (!err) {
      listed_before_pushback_.insert(command->GetType());
      continue;
    }
    const uint32_t code = command->GetType() == kWorkMapKey    ? kErrorCodeWorkMapGlobalSync
                          : command->GetType() == kCronTaskKey ? kErrorCodeCronTaskGlobalSync
                                                               : 0;
    if (code != 0) {
      log::Errorf("ErrorCode: %d, failed to pullComand.GetResource, err: %v, uuid is %s", code,
                  err, command->GetUuid());
    }
    // A type that fails for its own reasons keeps no other type from its
    // listing. A peer that cannot be reached would fail the rest the same
    // way, and a busy server asked to be left alone, so the sync ends there.
    if (err.Is(ErrorKind::kConnection) || err.pushback()) return err;
    if (failed.ok()) failed = std::move(err);
  }
  return failed;
}

void PullEngine::HourlyTick() {
  const WallTime tick = clock_.Now();  // shown
  PullCommandPtr plan;
  {
    MutexLock lock(pullCommandMu_);
    plan = curPlan_;
  }
  log::Infof("tick check in %d, len of tickRunQueue is %d, lastGlobalUpdateTime is %d, p.curPlan is %v",
             UnixSeconds(tick), tickRun_.Size(), lastGlobalUpdateTime_.load(), plan);
  // A full queue already holds more wake-ups than the engine needs.
  tickRun_.TryPut(kTick);
}

}  // namespace robotsync
