#ifndef ROBOT_SYNC_TESTS_FAULT_PROXY_H_
#define ROBOT_SYNC_TESTS_FAULT_PROXY_H_

// Test only: a TCP proxy on 127.0.0.1 in front of one server, which passes
// traffic through, refuses it, or cuts replies part-way, as the test says,
// and shows a tap every reply byte it passes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace robotsync::testing {

class FaultProxy {
 public:
  enum class Mode {
    kPass,    // both directions as they come
    kRefuse,  // connections are reset, open ones at their next byte
    kCut,     // a reply ends after "cut_after" bytes, mid-body, with an orderly
              // close: every byte passed arrives
  };

  // Listens on a free port and forwards to "upstream" (host:port).
  explicit FaultProxy(std::string upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool ok() const { return port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetMode(Mode mode, size_t cut_after = 0);

  // A link that dies without a word: every connection open now is neither
  // read nor written again, nor closed, until the proxy goes (the kernel
  // still acknowledges what fits its buffers, as a middlebox that
  // acknowledges and forwards nothing). Connections made after it pass as
  // the mode says.
  void FreezeOpenConnections() { frozen_below_ = next_connection_.load(); }
  // Connections accepted so far.
  uint64_t connections() const { return next_connection_.load() - 1; }
  // The client's ports of the connections open now.
  std::vector<int> open_client_ports();

  // What the client's side of every connection so far carried, as the
  // kernel counts it (TCP_INFO): payload both ways, and segments both ways,
  // acknowledgements included. On the wire each segment adds its IPv4 and
  // TCP headers (with timestamps): kSegmentHeaderBytes.
  static constexpr uint64_t kSegmentHeaderBytes = 20 + 32;
  struct Carried {
    uint64_t payload = 0;
    uint64_t segments = 0;
    uint64_t wire() const { return payload + segments * kSegmentHeaderBytes; }
  };
  Carried carried();

  // Called on each connection's own thread with every piece of reply passed
  // to the client, then once with nothing when the connection ends. Set
  // before the first connection.
  using ReplyTap = std::function<void(uint64_t connection, std::string_view bytes)>;
  void SetReplyTap(ReplyTap tap) { tap_ = std::move(tap); }

  // The send buffer of each connection's side towards the client, so that
  // what the tap counts as passed is what a link holds in flight, not the
  // megabytes a loopback socket takes in; 0 (the default): the system's.
  // Set before the first connection.
  void SetSendBuffer(int bytes) { send_buffer_ = bytes; }

 private:
  void AcceptLoop();
  void Serve(int client);

  const std::string upstream_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<size_t> cut_after_{0};
  ReplyTap tap_;
  int send_buffer_ = 0;
  std::atomic<uint64_t> next_connection_{1};
  std::atomic<uint64_t> frozen_below_{0};  // connections with a smaller id are frozen
  std::mutex carried_mu_;
  std::vector<int> open_clients_;  // guarded by carried_mu_
  Carried closed_;                 // guarded by carried_mu_: of the connections that ended
  std::mutex mu_;
  std::vector<std::thread> connections_;  // guarded by mu_
  std::thread accept_thread_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_FAULT_PROXY_H_
