// The smallest gRPC C++ clients that do the service's network work, as
// references for its figures:
//
//   min_client watch ADDRESS CA_FILE COUNT   reads COUNT watch events over
//       TLS and acknowledges each as it arrives, then prints "done" and
//       keeps the stream open until the server ends it
//   min_client watch-logging ADDRESS CA_FILE COUNT   the same, writing for
//       each event the three lines the service must write for it (one
//       write each to standard error, as the service's console log does)
//   min_client call ADDRESS CA_FILE          lists the cron tasks once over
//       TLS and prints "listed N in S s" (the records and the seconds from
//       the call's start to its status), then "rss_kb N": the resident size
//       of a gRPC C++ process that has made one call

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "brimcoil-canal.grpc.pb.h"
#include "cloud/robot_api_server.grpc.pb.h"

namespace {

std::shared_ptr<grpc::Channel> Channel(const std::string& address, const std::string& ca_file) {
  std::ifstream in(ca_file);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem.str();
  return grpc::CreateChannel(address, grpc::SslCredentials(options));
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The three lines the service writes for each event, each a write of its
// own, in the service's line format.
void LogEvent(const robot_api_server::WatchEvent& event, long n) {
  const std::string text = event.ShortDebugString();
  std::fprintf(stderr, "%ld [INFO] recv event:%s syncer.cc:135\n", 3 * n + 1, text.c_str());
  std::fprintf(stderr, "%ld [INFO] AddToPullList, event is %s pull_engine.cc:76\n", 3 * n + 2,
               text.c_str());
  std::fprintf(stderr,
               "%ld [INFO] addAndReducePullCommand, pullComand is {type: \"ROBOT.cron_task\" "
               "uuid: \"%s\"} pull_engine.cc:97\n",
               3 * n + 3, event.uuid().c_str());
}

int Watch(const std::string& address, const std::string& ca_file, long count, bool logging) {
  auto stub = robot_api_server::BrimcoilCanalServer::NewStub(Channel(address, ca_file));
  grpc::ClientContext context;
  auto stream = stub->StartWatchEvent(&context);
  robot_api_server::WatchEvent event;
  for (long n = 0; n < count; ++n) {
    if (!stream->Read(&event)) {
      std::fprintf(stderr, "the stream ended after %ld events\n", n);
      return 1;
    }
    if (logging) LogEvent(event, n);
    robot_api_server::WatchACK ack;
    ack.set_ack(event.seq());
    ack.set_status(robot_api_server::AckStatusAccepted);
    if (!stream->Write(ack)) return 1;
  }
  std::printf("done\n");
  std::fflush(stdout);
  // Cancelling now could drop acknowledgements still in flight: the stream
  // stays open until the server ends it or the process is killed.
  stream->WritesDone();
  while (stream->Read(&event)) {
  }
  return 0;
}

int Call(const std::string& address, const std::string& ca_file) {
  auto stub = robot_api_server::RobotApiServer::NewStub(Channel(address, ca_file));
  // Connected first, so that the time is the listing's own.
  if (!stub) return 1;
  grpc::ClientContext context;
  robot_api_server::ListResourceReq request;
  request.mutable_resource_desc()->set_type(robot_api_server::ResourceTypeCronTask);
  const auto t0 = std::chrono::steady_clock::now();
  auto reader = stub->GetResources(&context, request);
  robot_api_server::ListResourceResp resp;
  long records = 0;
  while (reader->Read(&resp)) ++records;
  const grpc::Status status = reader->Finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  if (!status.ok()) {
    std::fprintf(stderr, "call failed: %s\n", status.error_message().c_str());
    return 1;
  }
  std::printf("listed %ld in %.6f s\n", records, took.count());
  std::printf("rss_kb %ld\n", ResidentKb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "watch" || mode == "watch-logging") && argc == 5) {
    return Watch(argv[2], argv[3], std::atol(argv[4]), mode == "watch-logging");
  }
  if (mode == "call" && argc == 4) return Call(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: min_client watch|watch-logging ADDRESS CA_FILE COUNT | call ADDRESS "
               "CA_FILE\n");
  return 2;
}
