#ifndef ROBOT_SYNC_CLOUDSIM_CLOUDSIM_H_
#define ROBOT_SYNC_CLOUDSIM_CLOUDSIM_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cloudsim/api_service.h"
#include "cloudsim/watch_service.h"

namespace robotsync::cloudsim {

struct CloudSimOptions {
  std::string cert_file;  // PEM server certificate (chain)
  std::string key_file;   // PEM private key
  int port = 0;           // watch service; 0: any free port on 127.0.0.1
  int api_port = 0;       // resource service, on a server of its own
  std::string data_dir;   // records served by the resource service
  // The least time between two pings a client may send on a connection
  // that carries no data (0: gRPC's own default, 5 minutes), and how many
  // pings sooner than that end the connection with GOAWAY "too_many_pings"
  // (2, as gRPC's default; 0: none does).
  int min_ping_interval_ms = 0;
  int max_ping_strikes = 2;
};

// The fake cloud: a gRPC server over TLS with the watch service, and the
// commands that drive it.
class CloudSim {
 public:
  // Starts serving; check ok() and port().
  explicit CloudSim(const CloudSimOptions& options);
  ~CloudSim();

  bool ok() const;
  int port() const { return port_; }
  int api_port() const;
  const std::string& error() const { return error_; }
  WatchService& watch() { return watch_; }
  ApiService& api() { return api_; }

  // Stops and restarts the resource service alone (same port). Safe from
  // any thread: control connections each run on their own.
  void StopApi();
  bool StartApi();

  // Runs one control command (see the README); returns the reply lines.
  std::string Command(const std::string& line);

  // Stops serving; open streams end with an error on the client side.
  void Shutdown();

 private:
  void SetPingPolicy(grpc::ServerBuilder& builder) const;

  // The control verbs that take more than a line; each reads its arguments
  // from "in" and returns its reply.
  std::string SendEvent(std::istringstream& in);
  std::string SendEvents(std::istringstream& in);
  std::string AckList();
  std::string WaitAcks(std::istringstream& in);
  std::string WaitStreams(std::istringstream& in);
  std::string Put(std::istringstream& in, bool event);
  std::string Generate(std::istringstream& in);
  std::string ApiMode(std::istringstream& in);
  std::string RequestList();
  std::string RequestTimes();
  std::string StreamTimes();
  // Milliseconds since "started_", as the time lists give them.
  int64_t Since(std::chrono::steady_clock::time_point t) const;

  std::shared_ptr<grpc::ServerCredentials> creds_;
  WatchService watch_;
  ApiService api_;
  CloudSimOptions ping_options_;  // its ping policy
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  mutable Mutex api_mu_;
  std::unique_ptr<grpc::Server> api_server_ GUARDED_BY(api_mu_);
  int api_port_ GUARDED_BY(api_mu_) = 0;
  std::atomic<int64_t> next_seq_{1000};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string error_;
};

}  // namespace robotsync::cloudsim

#endif  // ROBOT_SYNC_CLOUDSIM_CLOUDSIM_H_
