#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace robotsync::testing {
namespace {

// Bounds how long an idle loop takes to notice a stop, a freeze or a new mode.
constexpr int kProxyPollMs = 100;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Closes with a reset rather than an orderly end, as a crashed server does.
void Reset(int fd) {
  // Linger on with a time of 0: close drops what is unsent and sends RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(fd);
}

FaultProxy::Carried CarriedBy(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  FaultProxy::Carried c;
  // A failed query counts as nothing carried.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return c;
  c.payload = info.tcpi_bytes_acked + info.tcpi_bytes_received;
  // The kernel's segment counters have 32 bits; widening one first keeps the sum from wrapping.
  c.segments = uint64_t{info.tcpi_segs_out} + info.tcpi_segs_in;
  return c;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(std::string upstream) : upstream_(std::move(upstream)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Port 0 lets the kernel pick a free one, which getsockname then reads back.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // port_ stays 0, so ok() is false, and no accept thread was started.
    return;
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  // Joined first, so that no connection is added once the list is taken below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<int> FaultProxy::open_client_ports() {
  // Serve takes a socket off the list under this lock before closing it, so each descriptor here
  // is still open.
  std::lock_guard lock(carried_mu_);
  std::vector<int> ports;
  for (int fd : open_clients_) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      ports.push_back(ntohs(peer.sin_port));
    }
  }
  return ports;
}

FaultProxy::Carried FaultProxy::carried() {
  std::lock_guard lock(carried_mu_);
  // Serve moves a connection's counts from the open to the closed side in one locked step, so none
  // is missed or counted twice.
  Carried all = closed_;
  for (int fd : open_clients_) {
    const Carried c = CarriedBy(fd);
    all.payload += c.payload;
    all.segments += c.segments;
  }
  return all;
}

void FaultProxy::SetMode(Mode mode, size_t cut_after) {
  // Stored before the mode, so that a connection that sees kCut arrive reads the budget that goes
  // with it.
  cut_after_ = cut_after;
  mode_ = mode;
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kProxyPollMs) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (mode_ == Mode::kRefuse) {
      // The kernel has already completed the handshake: the client may see its connect succeed and
      // the reset come after.
      Reset(client);
      continue;
    }
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void FaultProxy::Serve(int client) {
  const size_t colon = upstream_.rfind(':');
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the port of upstream_ is used; the connection goes to loopback.
  sockaddr_in addr = Loopback(std::stoi(upstream_.substr(colon + 1)));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(upstream);
    Reset(client);
    return;
  }
  if (send_buffer_ > 0) {
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &send_buffer_, sizeof(send_buffer_));
  }
  // Ids rise from 1. With 1 and 2 given out, a freeze stores 3, so those two stop and the next
  // connection passes.
  const uint64_t id = next_connection_++;
  {
    std::lock_guard lock(carried_mu_);
    open_clients_.push_back(client);
  }
  // Bytes of reply this connection may still pass once cutting began.
  size_t budget = 0;
  bool cutting = false;
  char buf[16384];
  while (!stopping_) {
    if (id < frozen_below_) {
      // Frozen: the sockets stay open, unread, until the proxy goes.
      ::usleep(kProxyPollMs * 1000);
      continue;
    }
    const Mode mode = mode_;
    if (mode == Mode::kRefuse) break;
    // The budget is taken once, and counts reply bytes from this turn on, not from the start of a
    // reply. Going back to kPass does not undo the cut.
    if (mode == Mode::kCut && !cutting) {
      cutting = true;
      budget = cut_after_;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, kProxyPollMs) <= 0) continue;
    if (id < frozen_below_) continue;  // frozen while it waited: nothing more passes
    // Tests for any event, not just POLLIN: on a hang-up or error recv returns 0 or less, which
    // ends the connection.
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0 || !WriteAll(upstream, buf, static_cast<size_t>(n))) break;
    }
    if (p[1].revents != 0) {
      ssize_t n = ::recv(upstream, buf, sizeof(buf), 0);
      if (n <= 0) break;
      if (cutting) {
        // With a budget of 20000, a full read of 16384 passes whole and leaves 3616; the next full
        // read is trimmed to 3616, and the loop ends at budget 0.
        n = static_cast<ssize_t>(std::min(budget, static_cast<size_t>(n)));
        budget -= static_cast<size_t>(n);
      }
      // Called before the client gets the bytes, so the tap has counted what a client has
      // received.
      if (tap_) tap_(id, std::string_view(buf, static_cast<size_t>(n)));
      if (!WriteAll(client, buf, static_cast<size_t>(n))) break;
      if (cutting && budget == 0) break;
    }
  }
  if (tap_) tap_(id, {});
  {
    std::lock_guard lock(carried_mu_);
    // Read while the socket is open, since the kernel's counts go with it.
    const Carried c = CarriedBy(client);
    closed_.payload += c.payload;
    closed_.segments += c.segments;
    open_clients_.erase(std::find(open_clients_.begin(), open_clients_.end(), client));
  }
  ::close(upstream);
  if (cutting) {
    // The link ends after the bytes it passed, which all arrive: an
    // orderly end, so that the client's kernel drops none of them.
    ::shutdown(client, SHUT_WR);
    ::close(client);
  } else {
    // Reached when the mode refuses, the proxy stops, or either side ends or fails.
    Reset(client);
  }
}

}  // namespace robotsync::testing
