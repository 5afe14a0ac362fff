/*
 * Runs a private dbus-daemon and answers for three NetworkManager properties on it from one
 * background thread. A setter queues a step in steps_, wakes the thread through an eventfd and
 * blocks until the step has run; the step stores the new value under mu_, then sends
 * PropertiesChanged. The property getters run on that same thread, inside sd_bus_process, and read
 * the stored values under mu_. Once the constructor has started the thread, bus_ belongs to it
 * until the destructor has joined it.
 */
#include "fake_network_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <stdexcept>

namespace robotsync::testing {
namespace {

constexpr const char* kName = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
// Spelled like kName but used for another purpose: kName is claimed on the bus, kInterface holds
// the properties on kPath.
constexpr const char* kInterface = "org.freedesktop.NetworkManager";

// sd-bus reports failure as a negative errno, so -r is what strerror takes; zero and positive
// results pass.
void Check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  Check(sd_bus_new(&bus), "sd_bus_new");
  Check(sd_bus_set_address(bus, address.c_str()), "sd_bus_set_address");
  // Makes sd_bus_start perform the Hello handshake with the daemon, which gives the connection its
  // unique name; without it the daemon would not let the connection send or own a name.
  Check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
  Check(sd_bus_start(bus), "sd_bus_start");
  return bus;
}

// PropertiesChanged for NetworkManager's interface: Metered with its value,
// or only named as changed.
void SendChanged(sd_bus* bus, uint32_t metered, bool with_value) {
  sd_bus_message* m = nullptr;
  Check(sd_bus_message_new_signal(bus, &m, kPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged"),
        "new signal");
  // The signature is interface, changed properties with values, names without values. Each array
  // is preceded by its count: 1 then 0 sends Metered with its value, 0 then 1 sends the name
  // alone.
  const int r = with_value ? sd_bus_message_append(m, "sa{sv}as", kInterface, 1, "Metered", "u",
                                                   metered, 0)
                           : sd_bus_message_append(m, "sa{sv}as", kInterface, 0, 1, "Metered");
  Check(r, "append");
  Check(sd_bus_send(bus, m, nullptr), "send");
  sd_bus_message_unref(m);
  // sd_bus_send may leave the message queued; flushing writes it out before the caller goes on.
  sd_bus_flush(bus);
}

// PropertiesChanged with one property of "type" and its value.
template <typename T>
void SendOne(sd_bus* bus, const char* property, const char* type, T value) {
  sd_bus_message* m = nullptr;
  Check(sd_bus_message_new_signal(bus, &m, kPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged"),
        "new signal");
  Check(sd_bus_message_append(m, "s", kInterface), "append");
  // Containers open from the outside in: array, dictionary entry, variant. The three closes below
  // undo them in reverse.
  Check(sd_bus_message_open_container(m, 'a', "{sv}"), "open");
  Check(sd_bus_message_open_container(m, 'e', "sv"), "open");
  Check(sd_bus_message_append(m, "s", property), "append");
  Check(sd_bus_message_open_container(m, 'v', type), "open");
  // The value goes through C varargs, so T must fit "type": a uint32_t for "u", a const char* for
  // "o".
  Check(sd_bus_message_append(m, type, value), "append");
  Check(sd_bus_message_close_container(m), "close");
  Check(sd_bus_message_close_container(m), "close");
  Check(sd_bus_message_close_container(m), "close");
  // No invalidated names, but the empty array must still be there to complete the signal's
  // signature.
  Check(sd_bus_message_append(m, "as", 0), "append");
  Check(sd_bus_send(bus, m, nullptr), "send");
  sd_bus_message_unref(m);
  sd_bus_flush(bus);
}

}  // namespace

PrivateBus::PrivateBus(const std::string& dir) {
  const std::string socket = dir + "/bus";
  address_ = "unix:path=" + socket;
  daemon_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_,
      "--print-address"});
  // The daemon prints its address once it is listening, so after this line a client can connect.
  // An empty result counts as a failed start.
  if (daemon_->WaitForLine("unix:path=", 20).empty()) {
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->Stderr());
  }
}

FakeNetworkManager::FakeNetworkManager(const std::string& address, uint32_t metered)
    : metered_(metered) {
  // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Metered", "u", &FakeNetworkManager::GetMetered, 0,
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("PrimaryConnection", "o", &FakeNetworkManager::GetPrimary, 0,
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Connectivity", "u", &FakeNetworkManager::GetConnectivity, 0,
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};
  bus_ = Connect(address);
  // "this" comes back to the getters as userdata, unchanged since the properties' offsets are 0.
  // With no slot asked for, the registration lasts as long as the bus.
  Check(sd_bus_add_object_vtable(bus_, nullptr, kPath, kInterface, kVtable, this), "vtable");
  // Claimed after the object is registered, so that a client that sees the name appear finds the
  // properties too. With flags 0 it fails if another connection owns the name.
  Check(sd_bus_request_name(bus_, kName, 0), "request name");
  // Non-blocking, because Loop reads it after each poll, also when nobody wrote to it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

FakeNetworkManager::~FakeNetworkManager() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  // Ends a poll in progress at once rather than at its timeout.
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  // After the join, since the thread uses bus_ until it returns. Closing the connection gives up
  // the name.
  sd_bus_flush_close_unref(bus_);
  ::close(wake_fd_);
}

void FakeNetworkManager::SetMetered(uint32_t metered) {
  OnBusThread([this, metered](sd_bus* bus) {
    {
      // Stored before the signal goes out, so that a client that reads the property on hearing it
      // gets the new value. The lock is released before sending.
      std::lock_guard lock(mu_);
      metered_ = metered;
    }
    SendChanged(bus, metered, true);
  });
}

void FakeNetworkManager::InvalidateMetered(uint32_t metered) {
  OnBusThread([this, metered](sd_bus* bus) {
    {
      std::lock_guard lock(mu_);
      metered_ = metered;
    }
    // The client has to read Metered to learn the value, and that read shows in reads().
    SendChanged(bus, metered, false);
  });
}

void FakeNetworkManager::SetPrimaryConnection(const std::string& path) {
  OnBusThread([this, path](sd_bus* bus) {
    {
      std::lock_guard lock(mu_);
      primary_ = path;
    }
    SendOne(bus, "PrimaryConnection", "o", path.c_str());
  });
}

void FakeNetworkManager::SetConnectivity(uint32_t connectivity) {
  OnBusThread([this, connectivity](sd_bus* bus) {
    {
      std::lock_guard lock(mu_);
      connectivity_ = connectivity;
    }
    SendOne(bus, "Connectivity", "u", connectivity);
  });
}

// Unlike the other two getters, this one counts no reads.
int FakeNetworkManager::GetPrimary(sd_bus*, const char*, const char*, const char*,
                                   sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* f = static_cast<FakeNetworkManager*>(userdata);
  std::lock_guard lock(f->mu_);
  return sd_bus_message_append(reply, "o", f->primary_.c_str());
}

int FakeNetworkManager::GetConnectivity(sd_bus*, const char*, const char*, const char*,
                                        sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* f = static_cast<FakeNetworkManager*>(userdata);
  std::lock_guard lock(f->mu_);
  ++f->link_reads_;
  return sd_bus_message_append(reply, "u", f->connectivity_);
}

int FakeNetworkManager::reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

int FakeNetworkManager::link_reads() {
  std::lock_guard lock(mu_);
  return link_reads_;
}

void FakeNetworkManager::Forge(const std::string& address, uint32_t metered) {
  sd_bus* bus = Connect(address);
  // Path, interface and content equal those of a real signal; the sender differs, as this
  // connection does not own the name.
  SendChanged(bus, metered, true);
  sd_bus_flush_close_unref(bus);
}

int FakeNetworkManager::GetMetered(sd_bus*, const char*, const char*, const char*,
                                   sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* f = static_cast<FakeNetworkManager*>(userdata);
  std::lock_guard lock(f->mu_);
  ++f->reads_;
  return sd_bus_message_append(reply, "u", f->metered_);
}

// Must not be called from within a step: the bus thread would wait for work that only it can do.
void FakeNetworkManager::OnBusThread(std::function<void(sd_bus*)> step) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(mu_);
    steps_.push_back([step = std::move(step), done](sd_bus* bus) {
      step(bus);
      // Set after the step returns, so a setter comes back with its signal already flushed.
      done->set_value();
    });
  }
  const uint64_t one = 1;
  // Written after the step is queued, so a woken loop finds it. The eventfd stays readable until
  // read, so a wake that comes just before the poll is not lost.
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof(one));
  finished.get();
}

void FakeNetworkManager::Loop() {
  while (true) {
    std::vector<std::function<void(sd_bus*)>> steps;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Taken out under the lock but run without it, as the steps lock mu_ themselves.
      steps.swap(steps_);
    }
    for (auto& step : steps) step(bus_);
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    // Positive means something was processed and more may wait in sd-bus's own buffer, where poll
    // would not see it; so it goes on until 0.
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_fd_, POLLIN, 0}};
    ::poll(fds, 2, 100);
    uint64_t n = 0;
    // Resets the counter, or the next poll would return at once. With no wake pending the read
    // just fails.
    [[maybe_unused]] auto rd = ::read(wake_fd_, &n, sizeof(n));
  }
}

}  // namespace robotsync::testing
