#ifndef ROBOT_SYNC_SERVICE_SERVICE_NOTIFIER_H_
#define ROBOT_SYNC_SERVICE_SERVICE_NOTIFIER_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/stream_end.h"
#include "common/error.h"
#include "common/liveness.h"
#include "common/timetable.h"
#include "link/link_policy.h"
#include "pull/pull_engine.h"

namespace robotsync {

// The service's side of systemd's notify protocol, spoken through
// sd_notify: readiness, watchdog pings and a one-line status that
// `systemctl status` shows, e.g.
//   "watch connected since 2027-01-04T10:29:03+0100; last full sync
//   2027-01-04T10:41:03+0100; queue 0".
// Outside systemd (no NOTIFY_SOCKET) nothing is sent. Thread-safe.
class ServiceNotifier {
 public:
  // "clock", "engine" and "watch" must outlive the notifier.
  ServiceNotifier(Clock& clock, const Liveness& engine, const Liveness& watch);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The queue the status line shows from now on (until then: 0). "queue"
  // must outlive the notifier.
  void ShowQueue(const PullQueue& queue) { queue_.store(&queue); }
  // The link the status line shows from now on ("; link metered", and how
  // many maps' images wait for an unmetered link). "link" must outlive the
  // notifier.
  void ShowLink(const LinkPolicy& link) { link_.store(&link); }
  // The link's state changed: the status line is sent again.
  void LinkChanged() EXCLUDES(mu_, publish_mu_) { Publish(); }
  // What start-up is doing, shown until Ready.
  void Starting(const std::string& what) EXCLUDES(mu_, publish_mu_);
  // Start-up has finished.
  void Ready() EXCLUDES(mu_, publish_mu_);
  // An operator asked for a reload (a global sync, here): RELOADING=1 with
  // the monotonic time systemd 253 and later want, then READY=1 once the
  // request is queued.
  void Reloading() EXCLUDES(mu_, publish_mu_);
  void Reloaded() EXCLUDES(mu_, publish_mu_);

  void WatchConnected() EXCLUDES(mu_, publish_mu_);
  // "end": how the robot saw the stream end; one the server did not end is
  // shown with its date and reason.
  void WatchEnded(const Error& why, StreamEnd end) EXCLUDES(mu_, publish_mu_);
  void GlobalSyncDone(const Error& result) EXCLUDES(mu_, publish_mu_);
  void PullFailed(const Error& why) EXCLUDES(mu_, publish_mu_);
  // The next global sync waits "wait" from now; shown while syncs fail.
  void NextTryIn(Duration wait) EXCLUDES(mu_, publish_mu_);

  // Adds the notifier's beat to "table", which must run as long as the
  // notifier is wanted: when systemd asks for a watchdog (WATCHDOG_USEC),
  // it sends WATCHDOG=1 at half its interval: during start-up (bounded by
  // its own time-out) always, afterwards only while both the engine thread
  // and the watch thread are alive within the interval. It refreshes the
  // status line at the same pace (once a minute without a watchdog).
  void Schedule(Timetable& table);

  std::string StatusLine() EXCLUDES(mu_);

 private:
  // The date and time with its zone, ISO 8601: "2027-01-04T21:33:46+0100".
  std::string DateTime(int64_t unix_seconds) const;
  void Publish() EXCLUDES(mu_, publish_mu_);

  Clock& clock_;
  const Liveness& engine_;
  const Liveness& watch_;
  std::atomic<const PullQueue*> queue_{nullptr};
  std::atomic<const LinkPolicy*> link_{nullptr};

  std::atomic<bool> ready_{false};
  Mutex publish_mu_;  // keeps status lines in order; taken before mu_

  Mutex mu_;
  std::string starting_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  int64_t watch_since_ GUARDED_BY(mu_) = 0;    // Unix seconds; 0: not yet
  int64_t last_success_ GUARDED_BY(mu_) = 0;   // of a global sync; 0: never
  int64_t failing_since_ GUARDED_BY(mu_) = 0;  // global syncs fail since; 0: the last succeeded
  int64_t next_try_ GUARDED_BY(mu_) = 0;       // of a failing global sync; 0: none named
  std::string last_error_ GUARDED_BY(mu_);
  int64_t lost_at_ GUARDED_BY(mu_) = 0;        // the last stream not ended by the server; 0: none
  StreamEnd lost_how_ GUARDED_BY(mu_) = StreamEnd::kError;
  std::string sent_ GUARDED_BY(mu_);           // the last status sent
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_SERVICE_NOTIFIER_H_
