/*
 * Turns what NetworkManager says on the system bus into the state of a LinkPolicy. Run makes one
 * connection after another through Follow, which subscribes to two signals, reads the current
 * values and then sleeps in poll until the bus, a deadline or the stop request wakes it. The
 * sd-bus handlers run inside sd_bus_process on that same thread, so the owner, the last value and
 * the grace need no lock. A value reaches the link through Apply; losing the owner or the bus
 * starts a grace in Lost, and GraceLeft ends it. These fields outlive a connection, so a grace
 * goes on running across reconnects.
 */
#include "link/metered_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/liveness.h"
#include "log/log.h"

namespace robotsync {
namespace {

// The longest one wait for the bus.
constexpr int kLookAgainMs = 60'000;

// An eventfd that becomes readable when "stop" is requested.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // With a stop already requested, emplace runs the callback at once, so the fd is readable
    // before the first poll. Nothing reads the counter back, so it stays readable from then on.
    wake_.emplace(stop, Waker{fd_});
  }
  ~StopFd() {
    // The callback goes first (waiting for one that runs), then the fd it
    // writes to.
    wake_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  // Runs on the thread that requests the stop, so it touches only its own copy of the fd number.
  struct Waker {
    int fd;
    void operator()() const {
      const uint64_t one = 1;
      if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
      }
    }
  };
  const int fd_;
  std::optional<std::stop_callback<Waker>> wake_;
};

// How long sd-bus may wait before it must process again (a call's time-out),
// within kLookAgainMs.
int WaitMs(sd_bus* bus) {
  // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for no
  // deadline. The difference is rounded up to whole milliseconds: 1500 us ahead gives (1500 + 999)
  // / 1000 = 2 ms. Rounded down, poll would wake before the deadline and the loop would spin until
  // it came.
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return kLookAgainMs;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 +
                          static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (until <= now_us) return 0;
  return static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, kLookAgainMs));
}

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// Freeing the slot drops its match. In Follow the slots are declared after the bus, so they go
// before it.
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error freed when it goes.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // "r" is the negative errno of the failed call, used only when the bus sent neither a message
  // nor an error name.
  std::string text(int r) const {
    if (e.message != nullptr) return e.message;
    if (e.name != nullptr) return e.name;
    return std::strerror(-r);
  }
};

const char* MeteredWord(uint32_t value) {
  switch (value) {
    case 0: return "unknown";
    case 1: return "yes";
    case 2: return "no";
    case 3: return "guess-yes";
    case 4: return "guess-no";
    default: return "a value it did not have";
  }
}

}  // namespace

MeteredWatch::MeteredWatch(LinkPolicy& link, Clock& clock, RandomSource random,
                           Duration restart_grace)
    : link_(link),
      clock_(clock),
      random_(random ? std::move(random) : SeededRandom()),
      restart_grace_(restart_grace) {}

// Uses a connection of its own and touches no watch's state, so it works without a running watch.
// Any failure, whether of the bus, the name or the property's type, gives nullopt.
std::optional<uint32_t> MeteredWatch::ReadOnce() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return std::nullopt;
  BusPtr bus(raw);
  BusError error;
  uint32_t value = 0;
  if (sd_bus_get_property_trivial(bus.get(), kName, kPath, kInterface, "Metered", &error.e, 'u',
                                  &value) < 0) {
    return std::nullopt;
  }
  return value;
}

void MeteredWatch::WaitForFirstLook(Duration bound) {
  first_looked_.wait_for(bound);
}

// Run calls this after each Follow and Follow calls it after its first read. The exchange lets
// only the first call through, as a second set_value on the promise would throw.
void MeteredWatch::FirstLookDone() {
  if (!looked_.exchange(true)) first_look_.set_value();
}

// Sleeps between connections for "retry" plus up to half of it: at 4 s, a share of 0.5 gives 5 s.
// The base doubles from 1 s to 256 s and then stays at the 5 minute limit.
void MeteredWatch::Run(std::stop_token stop) {
  Duration retry = kFirstRetry;
  while (!stop.stop_requested()) {
    const SteadyTime began = clock_.Steady();
    const bool followed = Follow(stop);
    FirstLookDone();
    // A connection that lasted starts the back-off afresh; one that ends
    // at once does not keep the retries quick.
    if (followed && clock_.Steady() - began >= kLongestRetry) retry = kFirstRetry;
    if (stop.stop_requested()) return;
    // A failed attempt starts no grace here; one that an earlier loss started keeps its own start
    // time.
    if (followed) Lost();  // the bus went, and NetworkManager's word with it
    const double share = std::clamp(random_(), 0.0, 1.0);
    Duration wait = retry + std::chrono::duration_cast<Duration>(retry * (share / 2));
    // Cut short so that a grace ending during the back-off takes effect on time, not at the next
    // try.
    if (const std::optional<Duration> left = GraceLeft()) wait = std::min(wait, *left);
    {
      auto waiting = NormalWaitHere();
      clock_.SleepFor(wait, stop);
    }
    // Called for its effect: if the grace ran out during the sleep, this is what turns the link
    // unmetered.
    GraceLeft();
    retry = std::min(retry * 2, kLongestRetry);
  }
}

// Subscribes, reads the state, then alternates between handling messages and polling. The result
// tells Run whether there was a connection to lose, and so whether to call Lost.
bool MeteredWatch::Follow(std::stop_token stop) {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_system(&raw); r < 0) {
    SayAbsent(log::Sprintf("no system bus (%s)", std::strerror(-r)));
    return false;
  }
  BusPtr bus(raw);
  // Both before the owner is asked for, so that no change between goes
  // unseen.
  sd_bus_slot* owner_slot = nullptr;
  const std::string owner_rule = std::string(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") + kName + "'";
  if (const int r = sd_bus_add_match(bus.get(), &owner_slot, owner_rule.c_str(), &OnOwnerChanged, this);
      r < 0) {
    SayAbsent(log::Sprintf("the system bus refused to follow NetworkManager (%s)", std::strerror(-r)));
    return false;
  }
  SlotPtr owner_match(owner_slot);
  sd_bus_slot* props_slot = nullptr;
  const std::string props_rule = std::string("type='signal',path='") + kPath +
                                 "',interface='org.freedesktop.DBus.Properties',"
                                 "member='PropertiesChanged',arg0='" + kInterface + "'";
  if (const int r = sd_bus_add_match(bus.get(), &props_slot, props_rule.c_str(), &OnPropertiesChanged, this);
      r < 0) {
    SayAbsent(log::Sprintf("the system bus refused to follow NetworkManager (%s)", std::strerror(-r)));
    return false;
  }
  SlotPtr props_match(props_slot);

  ReadOwner(bus.get());
  FirstLookDone();
  const StopFd stopped(stop);
  while (!stop.stop_requested()) {
    const int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      log::Infof("link: the system bus connection ended (%s): the last known state holds",
                 std::strerror(-r));
      return true;
    }
    // The handlers only set the flag; the blocking property calls are made here, once the handler
    // has returned and before the next message is processed.
    if (reread_) {
      reread_ = false;
      ReadMetered(bus.get());
      ReadLinkState(bus.get());
    }
    // A positive result means that work was done and more may be queued inside sd-bus, where poll
    // would not see it. Only at 0 is it right to sleep.
    if (r > 0) continue;
    const int events = sd_bus_get_events(bus.get());
    if (events < 0) {
      log::Infof("link: the system bus connection ended (%s): the last known state holds",
                 std::strerror(-events));
      return true;
    }
    // poll ignores a negative fd, so without an eventfd a stop is seen when the wait ends, after
    // at most kLookAgainMs.
    pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0},
                     {stopped.fd(), POLLIN, 0}};
    int wait_ms = WaitMs(bus.get());
    // Each pass comes through here before sleeping, so this both ends a grace that has run out and
    // bounds the sleep by one still running: with 12 s left, a 60 s wait becomes 12 s.
    if (const std::optional<Duration> left = GraceLeft()) {
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left->count()));
    }
    auto waiting = NormalWaitHere();
    ::poll(fds, 2, wait_ms);
  }
  return true;
}

void MeteredWatch::ReadOwner(sd_bus* bus) {
  BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", &error.e, &reply, "s",
                                   kName);
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> held(reply, &sd_bus_message_unref);
  // Points into the reply, so it is copied to owner_ while "held" still keeps the message.
  const char* owner = nullptr;
  if (r < 0 || sd_bus_message_read(reply, "s", &owner) < 0 || owner == nullptr) {
    owner_.clear();
    SayAbsent("NetworkManager is not on the system bus");
    Lost();
    return;
  }
  owner_ = owner;
  ReadMetered(bus);
  ReadLinkState(bus);
}

// Sets the fields directly, not through PrimaryIs and ConnectivityIs, so the hook stays silent.
// They are cleared first: if a read fails, the next announced value has nothing to be compared
// with and is not told as a change.
void MeteredWatch::ReadLinkState(sd_bus* bus) {
  primary_.reset();
  connectivity_.reset();
  if (owner_.empty()) return;
  BusError error;
  char* path = nullptr;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property(bus, owner_.c_str(), kPath, kInterface, "PrimaryConnection", &error.e,
                          &reply, "o") >= 0 &&
      sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) {
    primary_ = path;
  }
  sd_bus_message_unref(reply);
  BusError error2;
  uint32_t value = 0;
  if (sd_bus_get_property_trivial(bus, owner_.c_str(), kPath, kInterface, "Connectivity",
                                  &error2.e, 'u', &value) >= 0) {
    connectivity_ = value;
  }
}

// Going from connection A to "/" is stored but not told; from "/" to B, or back to A, is told. A
// first value after an empty one is only stored.
void MeteredWatch::PrimaryIs(const std::string& path) {
  // "/" is no connection at all: nothing to connect over until the next.
  const bool moved = primary_ && *primary_ != path && path != "/";
  primary_ = path;
  if (moved && link_change_) link_change_("a new primary connection");
}

// Only a step from a known lower state to 4 is told: 2 then 4 calls the hook, while 4 then 4, or
// unknown then 4, does not.
void MeteredWatch::ConnectivityIs(uint32_t value) {
  constexpr uint32_t kFull = 4;  // NM_CONNECTIVITY_FULL
  const bool back = connectivity_ && *connectivity_ != kFull && value == kFull;
  connectivity_ = value;
  if (back && link_change_) link_change_("connectivity back to full");
}

void MeteredWatch::ReadMetered(sd_bus* bus) {
  if (owner_.empty()) return;
  BusError error;
  uint32_t value = 0;
  // Asked of the owner itself, not of the name, which may have moved on.
  const int r = sd_bus_get_property_trivial(bus, owner_.c_str(), kPath, kInterface, "Metered",
                                            &error.e, 'u', &value);
  // A failed read leaves lost_at_ alone, so a grace begun under the previous owner keeps running
  // until some value is applied.
  if (r < 0) {
    log::Infof("link: NetworkManager's Metered cannot be read (%s): the last known state holds",
               error.text(r));
    return;
  }
  Apply(value, "read");
}

// Any value from the owner ends the grace and lets the next absence be logged again. A change from
// 1 to 3 is logged although the link stays metered, since the log follows the raw value and the
// link the yes or no.
void MeteredWatch::Apply(uint32_t value, const char* how) {
  said_absent_ = false;
  lost_at_.reset();
  if (last_value_ != value) {
    log::Infof("link: NetworkManager's Metered is %d (%s, %s): the link is %s", value,
               MeteredWord(value), how, IsMeteredValue(value) ? "metered" : "unmetered");
    last_value_ = value;
  }
  link_.SetMetered(IsMeteredValue(value));
}

void MeteredWatch::SayAbsent(const std::string& why) {
  if (said_absent_) return;
  said_absent_ = true;
  // Without a value there is no state to hold, so the wording depends on whether one was ever
  // applied and not since dropped by GraceLeft.
  if (last_value_) {
    log::Infof("link: %s: the last known state holds", why);
  } else {
    log::Infof("link: %s: the link counts as unmetered", why);
  }
}

// Does nothing before a first value, as there is no state to give up. A second call keeps the
// first time, so repeated losses cannot stretch the grace.
void MeteredWatch::Lost() {
  if (last_value_ && !lost_at_) lost_at_ = clock_.Steady();
}

// Not a plain getter. With a 60 s grace begun at 100 s, a call at 130 s returns 30 s; a call at
// 160 s finds none left, forgets the value and sets the link unmetered.
std::optional<Duration> MeteredWatch::GraceLeft() {
  if (!lost_at_) return std::nullopt;
  // Rounded up, so that the grace never ends before its time.
  const Duration left = std::chrono::ceil<Duration>(*lost_at_ + restart_grace_ - clock_.Steady());
  if (left > Duration::zero()) return left;
  lost_at_.reset();
  last_value_.reset();
  said_absent_ = false;
  log::Infof("link: NetworkManager has been away for %d ms, longer than a restart takes: the "
             "link counts as unmetered",
             restart_grace_.count());
  link_.SetMetered(false);
  return std::nullopt;
}

int MeteredWatch::OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* w = static_cast<MeteredWatch*>(self);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name == nullptr ||
      std::strcmp(name, kName) != 0 || new_owner == nullptr) {
    return 0;
  }
  // Takes effect at once, so signals from the former owner are dropped from here on, even before
  // the new value is read. An empty name means that nobody owns it now.
  w->owner_ = new_owner;
  if (w->owner_.empty()) {
    w->SayAbsent("NetworkManager left the system bus");
    w->Lost();
  } else {
    // No PropertiesChanged announces a new owner's value.
    w->reread_ = true;
  }
  return 0;
}

// The body is an interface name, an array of property and variant pairs, then an array of
// invalidated names, and it must be read in that order. A malformed part ends the handler, before
// any Metered value collected so far is applied.
int MeteredWatch::OnPropertiesChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* w = static_cast<MeteredWatch*>(self);
  const char* sender = sd_bus_message_get_sender(m);
  if (w->owner_.empty() || sender == nullptr || w->owner_ != sender) return 0;
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 || std::strcmp(interface, kInterface) != 0) {
    return 0;
  }
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  std::optional<uint32_t> value;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* property = nullptr;
    if (sd_bus_message_read(m, "s", &property) < 0) return 0;
    if (std::strcmp(property, "Metered") == 0) {
      uint32_t v = 0;
      // A Metered of another type is no value of NetworkManager's.
      if (sd_bus_message_read(m, "v", "u", &v) < 0) return 0;
      value = v;
    } else if (std::strcmp(property, "PrimaryConnection") == 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(m, "v", "o", &path) < 0 || path == nullptr) return 0;
      w->PrimaryIs(path);
    } else if (std::strcmp(property, "Connectivity") == 0) {
      uint32_t v = 0;
      if (sd_bus_message_read(m, "v", "u", &v) < 0) return 0;
      w->ConnectivityIs(v);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    // Leaving an entry fails unless it was read to its end, which is why the values of other
    // properties are skipped explicitly.
    if (sd_bus_message_exit_container(m) < 0) return 0;
  }
  if (sd_bus_message_exit_container(m) < 0) return 0;
  // A value carried by the signal is enough, so the invalidated names are looked at only without
  // one.
  if (value) {
    w->Apply(*value, "changed");
    return 0;
  }
  // Announced as changed without its value: read it.
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
  const char* invalidated = nullptr;
  while (sd_bus_message_read(m, "s", &invalidated) > 0) {
    if (std::strcmp(invalidated, "Metered") == 0) w->reread_ = true;
  }
  return 0;
}

}  // namespace robotsync
