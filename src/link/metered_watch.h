#ifndef ROBOT_SYNC_LINK_METERED_WATCH_H_
#define ROBOT_SYNC_LINK_METERED_WATCH_H_

// Follows NetworkManager's global Metered property over the system D-Bus
// and sets the link's state from it:
//
//   on the bus                         the link
//   NetworkManager there               its Metered, read when its name is
//                                      taken, then from each PropertiesChanged
//                                      it sends (nothing is polled)
//   no NetworkManager (not installed,  unmetered, said once at info level;
//   or systemd-networkd), no bus       the bus is tried again, backing off
//   NetworkManager restarting (its     the last known state holds until the
//   name lost for a moment)            new owner's value is read; gone for
//                                      longer than the restart grace (a
//                                      minute), unmetered
//   the bus connection lost            the last known state holds (for the
//                                      same grace); the bus is tried again,
//                                      backing off
//
// A signal counts only from the name's current owner: anyone on the system
// bus may send a PropertiesChanged for NetworkManager's path.
//
// It also tells when the link under the connections changed, so that the
// cloud connections are looked at at once: NetworkManager's
// PrimaryConnection moved to another connection (Wi-Fi to LTE, another
// access point), or its Connectivity came back to full. The values read
// when the name is taken are the ones changes are told from.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/random.h"
#include "link/link_policy.h"


namespace robotsync {

class MeteredWatch {
 public:
  static constexpr const char* kName = "org.freedesktop.NetworkManager";
  static constexpr const char* kPath = "/org/freedesktop/NetworkManager";
  static constexpr const char* kInterface = "org.freedesktop.NetworkManager";
  // The bus is tried again after this, doubled after each failure up to
  // kLongestRetry, each lengthened by up to half at random.
  static constexpr Duration kFirstRetry = std::chrono::seconds(1);
  static constexpr Duration kLongestRetry = std::chrono::minutes(5);
  // How long NetworkManager may be away (its name lost, or the bus) before
  // the link counts as unmetered: longer than a restart takes.
  static constexpr Duration kRestartGrace = std::chrono::minutes(1);

  // "link" and "clock" must outlive the watch. Without "random" the jitter
  // comes from a generator seeded here.
  MeteredWatch(LinkPolicy& link, Clock& clock, RandomSource random = {},
               Duration restart_grace = kRestartGrace);
  MeteredWatch(const MeteredWatch&) = delete;
  MeteredWatch& operator=(const MeteredWatch&) = delete;

  // Follows the bus until "stop": the thread's body. The system bus is the
  // one sd-bus opens (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
  void Run(std::stop_token stop);

  // NetworkManager's Metered now, read once from the system bus; nothing
  // when the bus or NetworkManager is not there. For a one-off check.
  static std::optional<uint32_t> ReadOnce();

  // Called on the watch's thread when the link changed, with why; set
  // before Run.
  void OnLinkChange(std::function<void(const std::string& why)> hook) {
    link_change_ = std::move(hook);
  }

  // Waits, at most "bound", until Run has first looked at the bus: the
  // state at start is then known (or the bus or NetworkManager found
  // absent), so that no download begins on a link metered from the start.
  // Any thread.
  void WaitForFirstLook(Duration bound);

 private:
  void FirstLookDone();

  // One connection's life: false when it could not be made, true once it
  // was and then ended (or "stop" came).
  bool Follow(std::stop_token stop);
  // NetworkManager's owner now (empty: none) and, with one, its Metered.
  void ReadOwner(sd_bus* bus);
  void ReadMetered(sd_bus* bus);
  // PrimaryConnection and Connectivity as the owner has them now, told as
  // no change.
  void ReadLinkState(sd_bus* bus);
  // A PrimaryConnection or Connectivity the owner announced.
  void PrimaryIs(const std::string& path);
  void ConnectivityIs(uint32_t value);
  void Apply(uint32_t value, const char* how);
  // Once each, at info level, until the state is known again.
  void SayAbsent(const std::string& why);
  // NetworkManager went away: the grace starts, unless it runs already.
  void Lost();
  // How long the grace has left (none when it does not run); once it has
  // passed, the link counts as unmetered.
  std::optional<Duration> GraceLeft();

  static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error* error);
  static int OnPropertiesChanged(sd_bus_message* m, void* self, sd_bus_error* error);

  LinkPolicy& link_;
  Clock& clock_;
  const RandomSource random_;
  // The watch's thread alone.
  std::string owner_;          // NetworkManager's unique name; empty: none
  bool reread_ = false;        // a new owner took the name: read its value
  bool said_absent_ = false;
  std::optional<uint32_t> last_value_;
  std::optional<std::string> primary_;     // NetworkManager's PrimaryConnection
  std::optional<uint32_t> connectivity_;   // and Connectivity, as last known
  std::function<void(const std::string&)> link_change_;
  const Duration restart_grace_;
  std::optional<SteadyTime> lost_at_;  // when NetworkManager went, its state held
  std::promise<void> first_look_;
  std::shared_future<void> first_looked_ = first_look_.get_future().share();
  std::atomic<bool> looked_{false};
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_LINK_METERED_WATCH_H_
