/*
 * Binds a Unix datagram socket in a given directory and reads what is sent to it, on the caller's
 * thread. One timed read takes a single message off the socket and records it; the waiting and
 * counting calls loop over that read. A message is therefore consumed by whichever call reads it
 * first: one that a wait skips over is not offered to a later wait or count.
 */
#ifndef ROBOT_SYNC_TESTS_NOTIFY_SOCKET_H_
#define ROBOT_SYNC_TESTS_NOTIFY_SOCKET_H_

// Test only: a stand-in for systemd's notify socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace robotsync::testing {

// A datagram socket standing in for systemd's: it records every message.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& dir) : path_(dir + "/notify.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::fprintf(stderr, "cannot bind %s: %s\n", path_.c_str(), std::strerror(errno));
      std::abort();
    }
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or none within "limit".
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a failed poll both come back as no message.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    // One recv takes one datagram, so messages need no framing; an empty datagram (n == 0) still
    // counts as a message.
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    std::string m(buf, static_cast<size_t>(n));
    seen_.push_back(m);
    return m;
  }

  // Reads until a message satisfies "pred"; false when none did in "limit".
  bool WaitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Short slices let the deadline be checked again on a quiet socket; the wait can overrun it
      // by about one slice.
      auto m = Next(std::chrono::milliseconds(200));
      if (m && pred(*m)) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitUntil([&](const std::string& m) { return m.find(needle) != std::string::npos; },
                     limit);
  }

  // Counts the messages equal to "what" over "span".
  int Count(const std::string& what, std::chrono::milliseconds span) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The time left can round down to 0 or turn negative after the loop's check, and a negative
      // timeout would make poll wait forever; hence at least 1 ms.
      if (auto m = Next(std::max(left, std::chrono::milliseconds(1))); m && *m == what) ++n;
    }
    return n;
  }

  // Holds only messages some call has read, not those still queued.
  std::string Seen() const {
    std::string all;
    for (const auto& m : seen_) all += m + "\n";
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> seen_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_NOTIFY_SOCKET_H_
