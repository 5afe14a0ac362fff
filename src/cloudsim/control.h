#ifndef ROBOT_SYNC_CLOUDSIM_CONTROL_H_
#define ROBOT_SYNC_CLOUDSIM_CONTROL_H_

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace robotsync::cloudsim {

// A line-based control port on 127.0.0.1: each line is a command, each
// reply is zero or more lines and then "ok" or "error <text>".
class ControlServer {
 public:
  // Returns the reply lines for one command line, ending with the status.
  using Handler = std::function<std::string(const std::string& line)>;

  explicit ControlServer(Handler handler);
  ~ControlServer();

  // Listens on "port" (0: any free port); returns the port or -1.
  int Listen(int port);

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

}  // namespace robotsync::cloudsim

#endif  // ROBOT_SYNC_CLOUDSIM_CONTROL_H_
