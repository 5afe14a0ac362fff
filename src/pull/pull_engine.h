#ifndef ROBOT_SYNC_PULL_PULL_ENGINE_H_
#define ROBOT_SYNC_PULL_PULL_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <vector>

#include "common/blocking_queue.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/liveness.h"
#include "common/mutex.h"
#include "common/pushback.h"
#include "common/random.h"
#include "pull/pull_command.h"

namespace robotsync {

// Turns forwarded change events into pull commands, keeps them in a wait
// list in which a new command removes the ones it makes redundant, and runs
// them one at a time on the engine thread, together with global syncs (one
// full-update command per type) at start-up, after failures, after a tick
// queue overflow and after a sync during which an event arrived.
//
// Whether a global sync is due is one state, guarded by pullCommandMu_
// together with the wait list, so that no event can slip between a request
// and the engine's next turn:
//
//   state                   what moves it                          to
//   kIdle                   a command fails; the tick queue is     kGlobalReset
//                           full when an event comes; an operator
//                           asks for a sync
//   kGlobalReset            the engine begins the global sync      kInGlobalUpdatePeriod
//                           (after its pause, if any)
//   kInGlobalUpdatePeriod   an event comes (its command is         kRunAddToPullList
//                           dropped); the tick queue is full;
//                           an operator asks for a sync
//                           the sync succeeds                      kIdle
//                           the sync fails                         kGlobalReset
//   kRunAddToPullList       the sync ends, whatever its result     kGlobalReset
//
// Initialize sets kGlobalReset. An event outside a sync queues its command
// and leaves the state as it is: it never cancels a requested global sync,
// and its command runs after it.
//
// Threads: the event consumer calls AddToPullList, and so does the scrub
// for a map to fetch again; the engine thread runs RunForever; the
// service's timetable calls HourlyTick and ResyncIfDue; an operator's
// request (RequestGlobalSync) may come from any thread. pullCommandMu_ is
// never held while a pull runs, a tick is posted or awaited, or a line is
// logged: HourlyTick copies the current command out before it writes its
// line.
struct EngineHooks {
  // The engine thread's signs of life; the pulls report to it as well.
  Liveness* liveness = nullptr;
  // Called on the engine thread after each global sync, and after each
  // queued command that failed.
  std::function<void(const Error&)> global_sync_done;
  // Called on the engine thread as each global sync begins, after its
  // pause, and before that pause with its length, when it has one.
  std::function<void()> global_sync_started;
  std::function<void(Duration)> global_sync_waits;
  std::function<void(const Error&)> pull_failed;
  // Called on the engine thread after each queued command, whatever its
  // result, with the command's type.
  std::function<void(const std::string& type, const Error&)> pull_done;
  // Called on the engine thread at the start of each turn, before it looks
  // at its state; lets a test hold the engine between two turns.
  std::function<void()> before_turn;
  // Called on the engine thread for each failed pull whose server asked
  // the engine to slow down.
  std::function<void(const Pushback&)> server_pushback;
};

// The length of the pull queue, as the service's status line shows it.
class PullQueue {
 public:
  virtual ~PullQueue() = default;
  virtual size_t waitListSize() const = 0;
};

class PullEngine final : public PullQueue {
 public:
  static constexpr size_t kTickCapacity = 1024;
  static constexpr std::chrono::seconds kTickerPeriod{3600};
  static constexpr std::chrono::seconds kMinGlobalInterval{60};
  static constexpr std::chrono::seconds kConnectionErrorPause{10};
  // After k failed global syncs in a row the next one waits
  // min(2^(k-1), kMaxBackoff) seconds.
  static constexpr std::chrono::seconds kMaxBackoff{60};
  // Every wait of the engine (the minute's pause, the connection pause, a
  // back-off) lasts its length plus a random share of up to kMaxJitter of
  // it, so that robots which failed together retry apart.
  static constexpr double kMaxJitter = 0.5;
  // The longest a busy server's pushback holds the next global sync back:
  // the longest any pushback is kept. A time the server named gets no
  // jitter; it has spread its clients already.
  static constexpr std::chrono::minutes kMaxPushback = kLongestPushback;
  // lastGlobalUpdateTime before the first successful global sync: the zero
  // time, 0001-01-01 00:00:00 UTC.
  static constexpr int64_t kZeroTimeUnix = -62135596800;

  // "clock" and "registry" must outlive the engine. Without "random" the
  // jitter comes from a generator seeded at construction.
  PullEngine(Clock& clock, const PullCommandRegistry& registry, RandomSource random = {});
  PullEngine(const PullEngine&) = delete;
  PullEngine& operator=(const PullEngine&) = delete;

  // Requests a global sync for the first turn. Call once, before RunForever
  // and before the first AddToPullList.
  void Initialize();

  // Call before RunForever.
  void SetHooks(EngineHooks hooks) { hooks_ = std::move(hooks); }

  // The engine thread's body: runs turns until "stop" is requested (the
  // service never requests it).
  void RunForever(std::stop_token stop = {});

  // Queues the command for one forwarded event and wakes the engine.
  // Never waits for a pull. Called by the event consumer thread, and by the
  // scrub's (everything it touches is under pullCommandMu_ or the tick
  // queue's own lock).
  Error AddToPullList(WatchEventPtr event) EXCLUDES(pullCommandMu_);

  // Called every kTickerPeriod from the engine's start, from another
  // thread: writes the status line ("tick check in ...", with the command
  // that runs) and wakes the engine with a tick, which runs the next queued
  // command, if any. Never waits.
  void HourlyTick() EXCLUDES(pullCommandMu_);

  // A global sync runs again once "interval" has passed since the last
  // successful one, lengthened by the jitter of every wait, so that a
  // change whose event never came is healed and a fleet started together
  // does not resync together; zero: never. Call before RunForever.
  void SetResyncInterval(Duration interval) { resync_interval_ = interval; }
  Duration resync_interval() const { return resync_interval_; }
  // Asks for the resync once it is due (see RequestGlobalSync). Any thread:
  // the service's timetable calls it every ResyncCheckPeriod.
  void ResyncIfDue();
  // How often to look whether the resync of "interval" is due: a sixtieth
  // of it, between a second and a minute, so that it comes at most that
  // late.
  static Duration ResyncCheckPeriod(Duration interval);
  // How long ago the last successful global sync ended, on the monotonic
  // clock; nothing before the first. Any thread.
  std::optional<Duration> SinceLastGlobalSync() const;

  // An operator's request for a global sync ("who" asked, for the log): as
  // after a failed pull, one is owed. A sync that runs is not interrupted;
  // one more follows it. Requests while one is owed change nothing, so
  // repeated requests cause one sync, not many. Never waits for a pull.
  // Any thread.
  void RequestGlobalSync(const std::string& who) EXCLUDES(pullCommandMu_);

  enum class SyncState { kIdle, kGlobalReset, kInGlobalUpdatePeriod, kRunAddToPullList };

  // For tests and the status line.
  size_t pendingTicks() const { return tickRun_.Size(); }
  size_t waitListSize() const override EXCLUDES(pullCommandMu_);
  std::vector<PullCommandPtr> waitList() const EXCLUDES(pullCommandMu_);
  SyncState syncState() const EXCLUDES(pullCommandMu_);
  // A global sync is requested, runs, or is owed once the current one ends.
  bool globalReset() const;
  bool inGlobalUpdatePeriod() const;
  int64_t lastGlobalUpdateTime() const { return lastGlobalUpdateTime_.load(); }

  // The wait before the next global sync after "failures" failed ones in a
  // row, before jitter; zero when none failed.
  static Duration GlobalSyncBackoff(int failures);

  // "length" lengthened by the random share "share" (in [0, 1]) of
  // kMaxJitter.
  static Duration Jittered(Duration length, double share);

  // How long a busy server's pushback holds the next global sync back after
  // "failures" failed global syncs in a row: the time it asked for (at most
  // kMaxPushback), kept exactly; without one, the back-off of at least one
  // failure, and for "do not retry soon" the longest back-off, each before
  // its jitter.
  static Duration PushbackWait(const Pushback& pushback, int failures);

 private:
  void addAndReducePullCommand(PullCommandPtr command) EXCLUDES(pullCommandMu_);
  void checkBlockAndTick() EXCLUDES(pullCommandMu_);
  void RunTurn(std::stop_token stop) EXCLUDES(pullCommandMu_);
  void RunGlobalBranch(std::stop_token stop) EXCLUDES(pullCommandMu_);
  // Every type's full listing, in order: a type that fails does not keep
  // the later ones from theirs, unless its peer could not be reached or a
  // busy server asked to wait. The sync's error is the first failure (or
  // the one that ended it).
  // RunGlobalBranch holds the state at kInGlobalUpdatePeriod around it.
  Error StartGlobalSync();
  void RunSingleCommand() EXCLUDES(pullCommandMu_);
  // After a failed pull: a busy server's pushback holds the next global
  // sync back (and is counted).
  void NoteFailure(const Error& err);
  // When the last successful global sync ended; nothing before the first.
  std::optional<SteadyTime> LastGlobalSuccess() const;

  Clock& clock_;
  const PullCommandRegistry& registry_;
  const RandomSource random_;
  EngineHooks hooks_;  // set before RunForever, then read by the engine thread only

  std::atomic<int64_t> lastGlobalUpdateTime_{kZeroTimeUnix};  // Unix seconds, shown
  Duration resync_interval_ = Duration::zero();  // set before RunForever
  // On the monotonic clock, in milliseconds: when the last successful
  // global sync ended (-1: none yet; lastGlobalUpdateTime_ is the wall time
  // shown), and when the resync is due (-1: none due, or none asked for).
  // Written by the engine thread, read by any.
  std::atomic<int64_t> last_success_ms_{-1};
  std::atomic<int64_t> resync_due_ms_{-1};
  BlockingQueue<char> tickRun_{kTickCapacity};

  mutable Mutex pullCommandMu_;
  SyncState state_ GUARDED_BY(pullCommandMu_) = SyncState::kIdle;
  PullCommandPtr curPlan_ GUARDED_BY(pullCommandMu_);
  std::list<PullCommandPtr> pullCommandWaitList_ GUARDED_BY(pullCommandMu_);

  // Engine thread only: global syncs that failed in a row since the last
  // one that succeeded.
  int failed_global_syncs_ = 0;
  // Engine thread only: no global sync begins before this time, which a
  // busy server's pushback set (jittered); empty when none asked.
  std::optional<SteadyTime> hold_until_;
  // Engine thread only: the types a global sync has listed to their end
  // before a busy server asked it to wait; the next sync goes on with the
  // others instead of listing them again. Empty unless the last sync ended
  // with a pushback.
  std::set<std::string> listed_before_pushback_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_ENGINE_H_
