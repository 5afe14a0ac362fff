/*
 * Starts the simulator as a child process, reads its three ports from the lines it prints, and
 * keeps one loopback TCP connection open for control commands. A start that fails leaves the gRPC
 * port at zero or the descriptor at -1, which ok() reports, so callers test that before sending a
 * command. Command blocks until a status line arrives, and bytes read past that line wait in
 * buffer_ for the next call.
 */
#include "cloudsim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace robotsync::testing {

CloudSimProcess::CloudSimProcess(const std::string& binary, const std::string& cert,
                                 const std::string& key, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {binary, "--cert", cert, "--key", key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<BackgroundProcess>(argv);
  const std::string grpc = process_->WaitForLine("grpc ");
  const std::string api = process_->WaitForLine("api ");
  const std::string control = process_->WaitForLine("control ");
  if (grpc.empty() || api.empty() || control.empty()) return;
  // The offset skips the label and its space: "grpc 4411" gives 4411.
  grpc_port_ = std::stoi(grpc.substr(5));
  api_port_ = std::stoi(api.substr(4));
  const int control_port = std::stoi(control.substr(8));

  control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(control_port));
  if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(control_fd_);
    // Marks the connection as absent, so ok() is false and the destructor does not close the
    // descriptor again.
    control_fd_ = -1;
  }
}

CloudSimProcess::~CloudSimProcess() {
  if (control_fd_ >= 0) ::close(control_fd_);
}

std::string CloudSimProcess::Command(const std::string& line) {
  const std::string request = line + "\n";
  if (::write(control_fd_, request.data(), request.size()) < 0) return "error write";
  std::string reply;
  while (true) {
    // One read may bring half a line or several, so lines are cut from the buffer and more is read
    // only when no newline is left.
    const size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::read(control_fd_, buf, sizeof(buf));
      if (n <= 0) return "error connection closed";
      buffer_.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string l = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    if (l == "ok") return reply;
    if (l.rfind("error", 0) == 0) return l;
    reply += l + "\n";
  }
}

}  // namespace robotsync::testing
