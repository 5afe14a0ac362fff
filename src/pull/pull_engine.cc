#include "pull/pull_engine.h"

#include <algorithm>
#include <random>
#include <thread>

#include "common/error_codes.h"
#include "log/log.h"

namespace robotsync {
namespace {

constexpr char kTick = 0;

PullEngine::RandomSource DefaultRandom() {
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  return [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

}  // namespace

PullEngine::PullEngine(Clock& clock, const PullCommandRegistry& registry, RandomSource random)
    : clock_(clock), registry_(registry), random_(random ? std::move(random) : DefaultRandom()) {}

Duration PullEngine::GlobalSyncBackoff(int failures) {
  if (failures <= 0) return Duration::zero();
  const int64_t cap = kMaxBackoff.count();
  const int64_t seconds = failures > 7 ? cap : std::min<int64_t>(int64_t{1} << (failures - 1), cap);
  return std::chrono::seconds(seconds);
}

void PullEngine::Initialize() { globalReset_ = true; }

size_t PullEngine::waitListSize() const {
  std::lock_guard lock(pullCommandMu_);
  return pullCommandWaitList_.size();
}

std::vector<PullCommandPtr> PullEngine::waitList() const {
  std::lock_guard lock(pullCommandMu_);
  return {pullCommandWaitList_.begin(), pullCommandWaitList_.end()};
}

Error PullEngine::AddToPullList(WatchEventPtr event) {
  log::Infof("AddToPullList, event is %v", event);
  if (!event) return Error("event is nil");
  Result<PullCommandPtr> command = NewPullCommand(registry_, event);
  if (!command.ok()) return Error(log::Sprintf("failed to NewPullCommand, %v", event));

  bool queue_it;
  {
    std::lock_guard lock(period_mu_);
    queue_it = !inGlobalUpdatePeriod_;
    if (queue_it) {
      // Cancels a global sync that is due but not yet begun.
      globalReset_ = false;
    } else {
      // Dropped: the sync that follows the current one covers it.
      globalReset_ = true;
      runAddToPullList_ = true;
    }
  }
  if (queue_it) addAndReducePullCommand(std::move(command.value));
  checkBlockAndTick();
  return Error::Ok();
}

void PullEngine::addAndReducePullCommand(PullCommandPtr command) {
  log::Infof("addAndReducePullCommand, pullComand is %v", command);
  const bool full = command->IsFullUpdate();
  const std::string& type = command->GetType();
  const std::string& uuid = command->GetUuid();
  std::lock_guard lock(pullCommandMu_);
  pullCommandWaitList_.remove_if([&](const PullCommandPtr& queued) {
    return full ? queued->GetType() == type : queued->GetUuid() == uuid;
  });
  pullCommandWaitList_.push_back(std::move(command));
}

void PullEngine::checkBlockAndTick() {
  // Never blocks: the hourly ticker may fill the last place at any time.
  if (tickRun_.TryPut(kTick)) return;
  std::lock_guard lock(pullCommandMu_);
  pullCommandWaitList_.clear();
  globalReset_ = true;
}

void PullEngine::RunForever(std::stop_token stop) {
  Liveness::SetCurrent(hooks_.liveness);
  log::Infof("start pullEngine RunForever");
  std::jthread ticker([this, stop] { HourlyTicker(stop); });
  while (!stop.stop_requested()) RunTurn(stop);
}

void PullEngine::RunTurn(std::stop_token stop) {
  if (hooks_.before_turn) hooks_.before_turn();
  {
    std::lock_guard lock(pullCommandMu_);
    curPlan_.reset();
  }
  CheckpointHere();
  if (!globalReset_ && !sync_owed_) {
    auto waiting = NormalWaitHere();
    if (!tickRun_.Take(stop)) return;
  }
  if (globalReset_ || sync_owed_) {
    RunGlobalBranch(stop);
  } else {
    RunSingleCommand();
  }
}

void PullEngine::RunGlobalBranch(std::stop_token stop) {
  sync_owed_ = false;
  log::Infof("globalReset is true, start global sync");
  Duration pause = Duration::zero();
  // Whole seconds, as the minute is counted, but of monotonic time.
  if (last_global_success_ &&
      SteadySeconds(clock_.Steady()) - SteadySeconds(*last_global_success_) <
          kMinGlobalInterval.count()) {
    log::Infof("start global sync, sleep a while since globalReset's interval is less than 60");
    pause = kMinGlobalInterval;
  }
  if (const Duration backoff = GlobalSyncBackoff(failed_global_syncs_); backoff > Duration::zero()) {
    const double jitter = std::clamp(random_(), 0.0, 1.0) * kMaxJitter;
    const auto wait = backoff + std::chrono::duration_cast<Duration>(backoff * jitter);
    log::Infof("%d global syncs failed in a row, next one in %s", failed_global_syncs_,
               fmt::format("{:.3f}s", std::chrono::duration<double>(wait).count()));
    pause = std::max(pause, wait);
  }
  // Events that arrive meanwhile are queued; the sync runs all the same.
  if (pause > Duration::zero()) {
    auto waiting = NormalWaitHere();
    if (!clock_.SleepFor(pause, stop)) return;
  }

  Error err = StartGlobalSync();
  failed_global_syncs_ = err ? failed_global_syncs_ + 1 : 0;
  if (hooks_.global_sync_done) hooks_.global_sync_done(err);
  if (sync_owed_) return;  // an event arrived during the sync: another follows at once
  if (err) {
    if (err.Contains("connection error")) {
      log::Warnf("connection error, try to reconnect apiserver !!!");
      auto waiting = NormalWaitHere();
      if (!clock_.SleepFor(kConnectionErrorPause, stop)) return;
    }
    log::Infof("failed to StartGlobalSync, err: %v", err);
    globalReset_ = true;
    return;
  }
  globalReset_ = false;
  lastGlobalUpdateTime_ = clock_.NowUnix();
  last_global_success_ = clock_.Steady();
}

void PullEngine::RunSingleCommand() {
  PullCommandPtr command;
  {
    std::lock_guard lock(pullCommandMu_);
    if (pullCommandWaitList_.empty()) return;  // the tick is used up
    command = std::move(pullCommandWaitList_.front());
    pullCommandWaitList_.pop_front();
    curPlan_ = command;
  }
  if (Error err = command->GetResource()) {
    log::Errorf("failed to pullComand.GetResource, err: %v", err);
    globalReset_ = true;
    if (hooks_.pull_failed) hooks_.pull_failed(err);
  }
}

Error PullEngine::StartGlobalSync() {
  {
    std::lock_guard lock(period_mu_);
    inGlobalUpdatePeriod_ = true;
  }

  Error result;
  for (const PullCommandPtr& command : NewAllTypePullCommands(registry_)) {
    log::Infof("start pullComand.GetResource, pullComand is %v", command);
    Error err = command->GetResource();
    if (!err) continue;
    const uint32_t code = command->GetType() == kWorkMapKey    ? kErrorCodeWorkMapGlobalSync
                          : command->GetType() == kCronTaskKey ? kErrorCodeCronTaskGlobalSync
                                                               : 0;
    if (code != 0) {
      log::Errorf("ErrorCode: %d, failed to pullComand.GetResource, err: %v, uuid is %s", code,
                  err, command->GetUuid());
    }
    result = std::move(err);
    break;
  }

  {
    std::lock_guard lock(period_mu_);
    inGlobalUpdatePeriod_ = false;
    if (runAddToPullList_) sync_owed_ = true;
    runAddToPullList_ = false;
  }
  return result;
}

void PullEngine::HourlyTicker(std::stop_token stop) {
  SteadyTime next = clock_.Steady() + kTickerPeriod;
  while (clock_.SleepFor(std::chrono::duration_cast<Duration>(next - clock_.Steady()), stop)) {
    const WallTime tick = clock_.Now();  // shown
    PullCommandPtr plan;
    {
      std::lock_guard lock(pullCommandMu_);
      plan = curPlan_;
    }
    log::Infof(
        "tick check in %d, len of tickRunQueue is %d, lastGlobalUpdateTime is %d, p.curPlan is %v",
        UnixSeconds(tick), tickRun_.Size(), lastGlobalUpdateTime_.load(), plan);
    if (!tickRun_.Put(kTick, stop)) return;
    // Ticks missed while the post blocked collapse into the next one.
    next += kTickerPeriod;
    if (const SteadyTime now = clock_.Steady(); next < now) next = now;
  }
}

}  // namespace robotsync
