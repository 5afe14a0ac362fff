// The smallest gRPC C++ clients that do the service's network work, as
// references for its figures:
//
//   min_client watch ADDRESS CA_FILE COUNT   reads COUNT watch events over
//       TLS and acknowledges each as it arrives, then prints "done" and
//       keeps the stream open until the server ends it
//   min_client watch-logging ADDRESS CA_FILE COUNT   the same, writing for
//       each event the three lines the service must write for it (one
//       write each to standard error, as the service's console log does)
//   min_client watch-handover ADDRESS CA_FILE COUNT   the same lines, with
//       the service's threads: the reading thread writes the first line and
//       hands each event to a consumer thread through a queue of capacity 0,
//       acknowledging it once the consumer holds it; the consumer writes the
//       other two
//   (each with gRPC's keepalive of MIN_CLIENT_KEEPALIVE_MS when that is set)
//   min_client call ADDRESS CA_FILE          lists the cron tasks once over
//       TLS and prints "listed N in S s" (the records and the seconds from
//       the call's start to its status), then "rss_kb N": the resident size
//       of a gRPC C++ process that has made one call

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "brimcoil-canal.grpc.pb.h"
#include "cloud/robot_api_server.grpc.pb.h"

namespace {

std::shared_ptr<grpc::Channel> Channel(const std::string& address, const std::string& ca_file) {
  std::ifstream in(ca_file);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem.str();
  // MIN_CLIENT_KEEPALIVE_MS: gRPC's keepalive, as the service sets it.
  grpc::ChannelArguments args;
  if (const char* ms = std::getenv("MIN_CLIENT_KEEPALIVE_MS")) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, std::atoi(ms));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The three lines the service writes for each event, each a write of its
// own, in the service's line format: the first when the event is read, the
// other two when it is taken on.
void LogReceived(const std::string& text, long n) {
  std::fprintf(stderr, "%ld [INFO] recv event:%s syncer.cc:135\n", 3 * n + 1, text.c_str());
}

void LogTaken(const std::string& text, const std::string& uuid, long n) {
  std::fprintf(stderr, "%ld [INFO] AddToPullList, event is %s pull_engine.cc:76\n", 3 * n + 2,
               text.c_str());
  std::fprintf(stderr,
               "%ld [INFO] addAndReducePullCommand, pullComand is {type: \"ROBOT.cron_task\" "
               "uuid: \"%s\"} pull_engine.cc:97\n",
               3 * n + 3, uuid.c_str());
}

// A queue of capacity 0 between two threads: Put returns once the taker
// holds the item.
class Handover {
 public:
  void Put(robot_api_server::WatchEvent event) {
    std::unique_lock lock(mu_);
    slot_ = std::move(event);
    const long ticket = ++offered_;
    lock.unlock();
    changed_.notify_all();
    lock.lock();
    changed_.wait(lock, [&] { return taken_ >= ticket; });
  }
  // Empty once Close is called and nothing waits.
  std::optional<robot_api_server::WatchEvent> Take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<robot_api_server::WatchEvent> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return item;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<robot_api_server::WatchEvent> slot_;
  long offered_ = 0, taken_ = 0;
  bool closed_ = false;
};

enum class Logging { kNone, kOneThread, kHandedOver };

int Watch(const std::string& address, const std::string& ca_file, long count, Logging logging) {
  auto stub = robot_api_server::BrimcoilCanalServer::NewStub(Channel(address, ca_file));
  grpc::ClientContext context;
  auto stream = stub->StartWatchEvent(&context);
  Handover handover;
  std::thread consumer;
  if (logging == Logging::kHandedOver) {
    consumer = std::thread([&handover] {
      for (long n = 0;; ++n) {
        std::optional<robot_api_server::WatchEvent> event = handover.Take();
        if (!event) return;
        LogTaken(event->ShortDebugString(), event->uuid(), n);
      }
    });
  }
  robot_api_server::WatchEvent event;
  int result = 0;
  for (long n = 0; n < count; ++n) {
    if (!stream->Read(&event)) {
      std::fprintf(stderr, "the stream ended after %ld events\n", n);
      result = 1;
      break;
    }
    const long seq = event.seq();
    if (logging != Logging::kNone) {
      const std::string text = event.ShortDebugString();
      LogReceived(text, n);
      if (logging == Logging::kOneThread) LogTaken(text, event.uuid(), n);
    }
    if (logging == Logging::kHandedOver) handover.Put(std::move(event));
    robot_api_server::WatchACK ack;
    ack.set_ack(seq);
    ack.set_status(robot_api_server::AckStatusAccepted);
    if (!stream->Write(ack)) {
      result = 1;
      break;
    }
  }
  handover.Close();
  if (consumer.joinable()) consumer.join();
  if (result != 0) return result;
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
  if ((mode == "watch" || mode == "watch-logging" || mode == "watch-handover") && argc == 5) {
    const Logging logging = mode == "watch"           ? Logging::kNone
                            : mode == "watch-logging" ? Logging::kOneThread
                                                      : Logging::kHandedOver;
    return Watch(argv[2], argv[3], std::atol(argv[4]), logging);
  }
  if (mode == "call" && argc == 4) return Call(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: min_client watch|watch-logging|watch-handover ADDRESS CA_FILE COUNT | call ADDRESS "
               "CA_FILE\n");
  return 2;
}
