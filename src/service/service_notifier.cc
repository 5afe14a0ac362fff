#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <ctime>

#include "log/format.h"

namespace robotsync {
namespace {

// The cause of the last failure is shown whole up to this many bytes, which
// `systemctl status` still shows on one line of a wide terminal; a longer
// one is cut at a word, and the journal holds it whole.
constexpr size_t kMaxErrorInStatus = 400;
constexpr const char* kCutMark = " [...; whole in the journal]";
constexpr std::chrono::seconds kStatusRefresh{60};

// The 0 keeps the notify socket in the environment, so later calls still find it. Without such a
// socket sd_notify does nothing.
void Send(const std::string& state) { sd_notify(0, state.c_str()); }

// One line, not too long: the status is shown in a terminal.
std::string ForStatus(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  if (out.size() <= kMaxErrorInStatus) return out;
  size_t cut = out.rfind(' ', kMaxErrorInStatus);
  // A word longer than half the room is cut where the room ends, never
  // inside a UTF-8 sequence.
  if (cut == std::string::npos || cut < kMaxErrorInStatus / 2) {
    cut = kMaxErrorInStatus;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  }
  return out.substr(0, cut) + kCutMark;
}

// "unix_seconds" in the robot's time zone, as strftime's "format" writes it.
std::string LocalTime(int64_t unix_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof(text), format, &tm);
  return text;
}

}  // namespace

ServiceNotifier::ServiceNotifier(Clock& clock, const Liveness& engine, const Liveness& watch)
    : clock_(clock), engine_(engine), watch_(watch) {}

void ServiceNotifier::Starting(const std::string& what) {
  {
    MutexLock lock(mu_);
    starting_ = what;
  }
  Publish();
}

void ServiceNotifier::Ready() {
  ready_ = true;
  Send("READY=1");
  Publish();
}

void ServiceNotifier::Reloading() {
  // CLOCK_MONOTONIC in microseconds, as systemd reads MONOTONIC_USEC.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345678900 ns give 12345678.
  Send("RELOADING=1\nMONOTONIC_USEC=" +
       std::to_string(int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000));
}

// systemd takes this second READY=1 as the end of the reload.
void ServiceNotifier::Reloaded() { Send("READY=1"); }

void ServiceNotifier::WatchConnected() {
  {
    MutexLock lock(mu_);
    connected_ = true;
    watch_since_ = clock_.NowUnix();
  }
  Publish();
}

void ServiceNotifier::WatchEnded(const Error& why, StreamEnd end) {
  {
    MutexLock lock(mu_);
    if (connected_ || watch_since_ == 0) watch_since_ = clock_.NowUnix();
    connected_ = false;
    if (why) last_error_ = why.text();
    if (end != StreamEnd::kServer) {
      lost_at_ = clock_.NowUnix();
      lost_how_ = end;
    }
  }
  Publish();
}

void ServiceNotifier::GlobalSyncDone(const Error& result) {
  {
    MutexLock lock(mu_);
    const int64_t now = clock_.NowUnix();
    if (result) {
      if (failing_since_ == 0) failing_since_ = now;
      last_error_ = result.text();
    } else {
      last_success_ = now;
      failing_since_ = 0;
      last_error_.clear();
    }
    next_try_ = 0;
  }
  Publish();
}

void ServiceNotifier::PullFailed(const Error& why) {
  {
    MutexLock lock(mu_);
    last_error_ = why.text();
  }
  Publish();
}

void ServiceNotifier::NextTryIn(Duration wait) {
  {
    MutexLock lock(mu_);
    next_try_ = clock_.NowUnix() + std::chrono::ceil<std::chrono::seconds>(wait).count();
  }
  Publish();
}

std::string ServiceNotifier::DateTime(int64_t unix_seconds) const {
  return LocalTime(unix_seconds, "%Y-%m-%dT%H:%M:%S%z");
}

std::string ServiceNotifier::StatusLine() {
  const PullQueue* queue = queue_.load();
  const size_t queued = queue != nullptr ? queue->waitListSize() : 0;
  std::string link_text;
  if (const LinkPolicy* link = link_.load(); link != nullptr && link->metered()) {
    link_text = "; link metered";
    if (link->mode() == OnMetered::kWait) {
      link_text += log::Sprintf(": images of %d maps wait for an unmetered link", link->owed());
    }
  }
  MutexLock lock(mu_);
  if (!ready_) return "starting: " + starting_;
  std::string line;
  if (watch_since_ == 0) {
    line = "watch connecting";
  } else {
    line = log::Sprintf("watch %s since %s", connected_ ? "connected" : "disconnected",
                        DateTime(watch_since_));
  }
  line += "; last full sync " + (last_success_ == 0 ? std::string("never") : DateTime(last_success_));
  if (failing_since_ != 0) {
    line += ", failing since " + DateTime(failing_since_);
    if (next_try_ != 0) line += ", next try " + DateTime(next_try_);
  }
  if (lost_at_ != 0) {
    line += log::Sprintf("; last stream lost %s (%s)", DateTime(lost_at_), StreamEndName(lost_how_));
  }
  line += log::Sprintf("; queue %d", queued);
  line += link_text;
  if (!last_error_.empty()) line += "; last error: " + ForStatus(last_error_);
  return line;
}

void ServiceNotifier::Publish() {
  // One publisher at a time, so that an older line never overtakes a newer.
  MutexLock order(publish_mu_);
  const std::string line = StatusLine();
  {
    MutexLock lock(mu_);
    if (line == sent_) return;
    sent_ = line;
  }
  Send("STATUS=" + line);
}

void ServiceNotifier::Schedule(Timetable& table) {
  uint64_t usec = 0;
  const bool watchdog = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
  const Duration interval = std::chrono::duration_cast<Duration>(std::chrono::microseconds(usec));
  // Pings go out at half the timeout, so 30 s gives one every 15 s; the lower bound prevents a
  // period of zero.
  const Duration period = watchdog ? std::max(interval / 2, Duration(1)) : Duration(kStatusRefresh);
  // The job keeps this pointer, so the notifier must outlive the table's use of it.
  table.Add(period, [this, watchdog, interval] {
    // Before Ready the ping is unconditional. Afterwards both loops must have shown life within
    // the full timeout, or the pings stop and systemd's watchdog runs out.
    if (watchdog && (!ready_ || (engine_.AliveWithin(interval) && watch_.AliveWithin(interval)))) {
      Send("WATCHDOG=1");
    }
    Publish();
  });
}

}  // namespace robotsync
