#ifndef ROBOT_SYNC_CLOUDSIM_API_SERVICE_H_
#define ROBOT_SYNC_CLOUDSIM_API_SERVICE_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/robot_api_server.grpc.pb.h"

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
  // element MS milliseconds after the one before). Returns false for an
  // unknown mode.
  bool SetMode(const std::string& mode);
  // "<type> <uuid or ->" per request received, in order.
  std::vector<std::string> Requests();
  // When each of those arrived.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes();
  // Writes a record file; returns its uuid, or empty when the JSON has none.
  std::string Put(const std::string& type_dir, const std::string& json);
  // Replaces the generated records of "type_dir" (served after its files)
  // with "count" records of "robot_id"; a work map names "images" (in-use,
  // original, thumbnail keys). For listings too large to keep as files.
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
  std::mutex mu_;
  std::string mode_ = "normal";  // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> request_times_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<const std::vector<Record>>> generated_;  // guarded by mu_
};

}  // namespace robotsync::cloudsim

#endif  // ROBOT_SYNC_CLOUDSIM_API_SERVICE_H_
