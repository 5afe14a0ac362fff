#ifndef ROBOT_SYNC_CLOUDSIM_API_SERVICE_H_
#define ROBOT_SYNC_CLOUDSIM_API_SERVICE_H_

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/robot_api_server.grpc.pb.h"
#include "cloudsim/load_shedder.h"
#include "common/mutex.h"

namespace robotsync::cloudsim {

// Serves resource listings from a data directory: DIR/cron_task/*.json and
// DIR/work_map/*.json, one JSON payload per file, in file-name order. Each
// element's desc carries the payload's "uuid". A mode makes it misbehave
// for tests. Thread-safe.
class ApiService final : public robot_api_server::RobotApiServer::Service {
 public:
  explicit ApiService(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  grpc::Status GetResources(grpc::ServerContext* context,
                            const robot_api_server::ListResourceReq* request,
                            grpc::ServerWriter<robot_api_server::ListResourceResp>* writer) override;

  // "normal", "end-early N", "empty", "no-resource", "wrong-uuid",
  // "bad-payload", "status CODE MESSAGE", "silent", "slow MS" (each
  // element MS milliseconds after the one before), and a busy cloud's:
  // "pushback CODE VALUE" (status CODE with the trailer
  // grpc-retry-pushback-ms: VALUE, as given), "retry-info CODE MS" (status
  // CODE with a google.rpc.RetryInfo of MS milliseconds in its details),
  // "shed RATE" (room for RATE listings a second; the others are refused
  // with RESOURCE_EXHAUSTED and a pushback to the time set aside for their
  // client, see LoadShedder), "window MS RATE" (down for MS milliseconds,
  // each listing refused with UNAVAILABLE and a pushback to a time of its
  // client's own from the opening on; then as "shed RATE"). Returns false
  // for an unknown mode.
  bool SetMode(const std::string& mode);
  // "<type> <uuid or ->" per request received, in order; " shed" follows
  // for a listing refused as the cloud shed load.
  std::vector<std::string> Requests();
  // When each of those arrived.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes();
  // The bytes of every listing element sent so far, as they cross the wire
  // (the message and gRPC's 5-byte prefix, before HTTP/2 framing).
  int64_t BytesSent();
  // Writes a record file; returns its uuid, or empty when the JSON has none.
  std::string Put(const std::string& type_dir, const std::string& json);
  // Replaces the generated records of "type_dir" (served after its files)
  // with "count" records of "robot_id"; a work map names "images" (in-use,
  // original, thumbnail keys); a cron task's name ends with the first of
  // them, when given (an edition of the same records). For listings too
  // large to keep as files.
  void Generate(const std::string& type_dir, int count, const std::string& robot_id,
                const std::vector<std::string>& images);

  static const char* TypeDir(robot_api_server::ResourceType type);

 private:
  struct Record {
    std::string uuid;
    std::string payload;
  };
  std::vector<Record> Load(robot_api_server::ResourceType type, const std::string& uuid);

  const std::string data_dir_;
  Mutex mu_;
  std::string mode_ GUARDED_BY(mu_) = "normal";
  std::unique_ptr<LoadShedder> shedder_ PT_GUARDED_BY(mu_) GUARDED_BY(mu_);  // in "shed" mode
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::vector<std::chrono::steady_clock::time_point> request_times_ GUARDED_BY(mu_);
  std::atomic<int64_t> bytes_sent_{0};
  std::map<std::string, std::shared_ptr<const std::vector<Record>>> generated_ GUARDED_BY(mu_);
};

}  // namespace robotsync::cloudsim

#endif  // ROBOT_SYNC_CLOUDSIM_API_SERVICE_H_
