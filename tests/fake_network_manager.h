#ifndef ROBOT_SYNC_TESTS_FAKE_NETWORK_MANAGER_H_
#define ROBOT_SYNC_TESTS_FAKE_NETWORK_MANAGER_H_

// Test only: a private D-Bus bus carried by a real dbus-daemon, and a
// stand-in for NetworkManager on it: the name org.freedesktop.NetworkManager,
// and on /org/freedesktop/NetworkManager the properties Metered (u),
// PrimaryConnection (o) and Connectivity (u), announced with
// PropertiesChanged as NetworkManager announces them.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"


namespace robotsync::testing {

// A dbus-daemon of the test's own, listening on a socket in "dir".
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir);
  // For DBUS_SYSTEM_BUS_ADDRESS: "unix:path=...".
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

class FakeNetworkManager {
 public:
  // Takes the name on the bus at "address" with Metered "metered"; returns
  // once it holds it. Destroyed: its connection closes and the name is lost,
  // as when NetworkManager stops.
  FakeNetworkManager(const std::string& address, uint32_t metered);
  ~FakeNetworkManager();
  FakeNetworkManager(const FakeNetworkManager&) = delete;
  FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;

  // Sets Metered and sends PropertiesChanged with its value.
  void SetMetered(uint32_t metered);
  // Sets Metered and sends PropertiesChanged that only names it, without
  // its value, as D-Bus allows.
  void InvalidateMetered(uint32_t metered);
  // Sets PrimaryConnection (an object path; "/" for none) or Connectivity
  // (4: full) and sends PropertiesChanged with its value.
  void SetPrimaryConnection(const std::string& path);
  void SetConnectivity(uint32_t connectivity);
  // How many times a client read Metered, and Connectivity (which the
  // watch reads last of the link's state).
  int reads();
  int link_reads();

  // Sends a PropertiesChanged for NetworkManager's path from another
  // connection on "address": a forgery, which only the name's owner may make.
  static void Forge(const std::string& address, uint32_t metered);

 private:
  static int GetMetered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*);
  static int GetPrimary(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*);
  static int GetConnectivity(sd_bus*, const char*, const char*, const char*,
                             sd_bus_message* reply, void* userdata, sd_bus_error*);
  // Runs "step" on the bus thread and waits for it.
  void OnBusThread(std::function<void(sd_bus*)> step);
  void Loop();

  sd_bus* bus_ = nullptr;
  int wake_fd_ = -1;
  std::mutex mu_;
  uint32_t metered_;  // guarded by mu_
  int reads_ = 0;     // guarded by mu_
  std::string primary_ = "/org/freedesktop/NetworkManager/ActiveConnection/1";  // guarded by mu_
  uint32_t connectivity_ = 4;  // guarded by mu_
  int link_reads_ = 0;         // guarded by mu_
  std::vector<std::function<void(sd_bus*)>> steps_;  // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::thread thread_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_FAKE_NETWORK_MANAGER_H_
