#ifndef ROBOT_SYNC_TESTS_CLOUDSIM_PROCESS_H_
#define ROBOT_SYNC_TESTS_CLOUDSIM_PROCESS_H_

// Test only: the cloudsim binary running beside a test, and its control port.

#include <memory>
#include <string>
#include <vector>

#include "subprocess.h"

namespace robotsync::testing {

class CloudSimProcess {
 public:
  // Starts build/bin/cloudsim with the given certificate and extra flags,
  // and waits until it has printed its ports.
  CloudSimProcess(const std::string& binary, const std::string& cert, const std::string& key,
                  const std::vector<std::string>& extra_args = {});
  ~CloudSimProcess();

  bool ok() const { return grpc_port_ > 0 && control_fd_ >= 0; }
  int grpc_port() const { return grpc_port_; }
  std::string address() const { return "localhost:" + std::to_string(grpc_port_); }
  std::string api_address() const { return "localhost:" + std::to_string(api_port_); }

  // Sends one control command; returns its reply lines without the final
  // status line, or "error ..." when it failed.
  std::string Command(const std::string& line);
  bool Ok(const std::string& line) { return Command(line).rfind("error", 0) != 0; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  int grpc_port_ = 0;
  int api_port_ = 0;
  int control_fd_ = -1;
  std::string buffer_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_CLOUDSIM_PROCESS_H_
