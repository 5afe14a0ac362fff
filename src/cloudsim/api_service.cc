/*
 * Answers resource listings over gRPC from two sources: JSON files under the data directory, then
 * records generated in memory. A listing is first logged and, when a load shedder is set, put to
 * it, all under mu_. The handler then works on its own copy of the mode text, whose first word
 * picks a way to misbehave or falls through to Load and the send loop. Control calls may change
 * the mode, the files or the generated set while listings run, so the lock covers short copies and
 * swaps, not file reads, sleeps or writes to the stream.
 */
#include "cloudsim/api_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/file_util.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace robotsync::cloudsim {
namespace {

// Listing messages written between two that wait for the wire.
constexpr int kFlushEvery = 64;

namespace fs = std::filesystem;
using robot_api_server::ListResourceResp;

// Gives an empty string for text that does not parse, is not an object or has no string under
// "uuid". Put takes that as a refusal, while Load keeps such a record with an empty uuid, so it
// appears in a full listing but matches no request for a single one.
std::string UuidOf(const std::string& json) {
  try {
    const auto doc = nlohmann::json::parse(json);
    if (doc.is_object() && doc.contains("uuid") && doc["uuid"].is_string()) {
      return doc["uuid"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

}  // namespace

// Any type but the map one counts as cron_task. The result is a directory name, the key into
// generated_ and the first word of a request log entry, so it must stay equal to the type words
// given to Put and Generate.
const char* ApiService::TypeDir(robot_api_server::ResourceType type) {
  return type == robot_api_server::ResourceTypeMap ? "work_map" : "cron_task";
}

// Reads the directory afresh on each call, so a Put shows in the next listing. An empty uuid
// matches every record; a uuid present in both sources comes back twice.
std::vector<ApiService::Record> ApiService::Load(robot_api_server::ResourceType type,
                                                 const std::string& uuid) {
  std::vector<Record> records;
  const fs::path dir = fs::path(data_dir_) / TypeDir(type);
  std::error_code ec;
  std::vector<fs::path> files;
  // With the error code passed, a directory that does not exist yet gives an empty loop instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // Put's temporary "UUID.json.tmp" has the extension ".tmp" and is passed over here.
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives a record the same index in repeated listings.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    Result<std::string> payload = ReadWholeFile(f, -1);
    if (!payload.ok()) continue;  // records are replaced by rename, never half-written
    Record r{"", std::move(payload.value)};
    r.uuid = UuidOf(r.payload);
    if (uuid.empty() || r.uuid == uuid) records.push_back(std::move(r));
  }
  std::shared_ptr<const std::vector<Record>> generated;
  {
    // Only the pointer is copied under the lock. Generate swaps in a new vector and leaves a
    // published one untouched, so the loop below needs no lock and a swap meanwhile keeps this
    // listing on the old set.
    MutexLock lock(mu_);
    if (auto it = generated_.find(TypeDir(type)); it != generated_.end()) generated = it->second;
  }
  if (generated) {
    for (const Record& r : *generated) {
      if (uuid.empty() || r.uuid == uuid) records.push_back(r);
    }
  }
  return records;
}

grpc::Status ApiService::GetResources(grpc::ServerContext* context,
                                      const robot_api_server::ListResourceReq* request,
                                      grpc::ServerWriter<ListResourceResp>* writer) {
  const auto& desc = request->resource_desc();
  std::string mode;
  std::chrono::milliseconds shed{0};
  bool down = false;
  {
    MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (shedder_) {
      down = shedder_->Closed(now);
      shed = shedder_->Admit(context->peer(), now);
    }
    // Refused listings are logged too. Text and time are appended under one lock, so entry i of
    // one list belongs to entry i of the other, which CloudSim::RequestTimes relies on.
    requests_.push_back(std::string(TypeDir(desc.type())) + " " +
                        (desc.uuid().empty() ? "-" : desc.uuid()) + (shed.count() > 0 ? " shed" : ""));
    request_times_.push_back(now);
    mode = mode_;
  }
  if (shed.count() > 0) {
    context->AddTrailingMetadata("grpc-retry-pushback-ms", std::to_string(shed.count()));
    // Down until its window opens, then busy.
    if (down) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the service is unavailable");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the service is shedding load");
  }
  std::istringstream words(mode);
  std::string verb;
  words >> verb;
  if (verb == "pushback") {
    int code = 0;
    std::string value;
    words >> code >> value;
    context->AddTrailingMetadata("grpc-retry-pushback-ms", value);
    return grpc::Status(static_cast<grpc::StatusCode>(code), "the service is busy");
  }
  if (verb == "retry-info") {
    int code = 0;
    int64_t ms = 0;
    words >> code >> ms;
    google::rpc::RetryInfo info;
    info.mutable_retry_delay()->set_seconds(ms / 1000);
    // The remainder goes to nanoseconds: 1500 ms gives 1 second and 500 * 1000000 = 500000000
    // nanos.
    info.mutable_retry_delay()->set_nanos(static_cast<int32_t>(ms % 1000 * 1000000));
    google::rpc::Status details;
    details.set_code(code);
    details.set_message("the service is busy");
    details.add_details()->PackFrom(info);
    // gRPC carries rich errors as a serialized google.rpc.Status in the details, so the code and
    // message there repeat the outer ones.
    return grpc::Status(static_cast<grpc::StatusCode>(code), details.message(),
                        details.SerializeAsString());
  }
  // Holds its handler thread until the call is cancelled, be it by the client, its deadline or a
  // server shutdown whose grace time has run out.
  if (verb == "silent") {
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return grpc::Status::CANCELLED;
  }
  if (verb == "status") {
    int code = 0;
    words >> code;
    std::string message;
    // The message keeps its inner spaces: "status 14 try later" gives code 14 and "try later".
    std::getline(words >> std::ws, message);
    return grpc::Status(static_cast<grpc::StatusCode>(code), message);
  }
  // Succeeds without a single message, unlike a listing that finds no records, which sends one
  // with total 0.
  if (verb == "empty") return grpc::Status::OK;

  const std::vector<Record> records = Load(desc.type(), desc.uuid());
  // -1 equals no index, so other modes run to the end. With "end-early 2", elements 0 and 1 go
  // out, still announcing the full total, and the stream ends with OK.
  int end_after = -1;
  if (verb == "end-early") words >> end_after;
  int gap_ms = 0;
  if (verb == "slow") words >> gap_ms;
  if (records.empty()) {
    ListResourceResp resp;  // total 0: nothing to list
    writer->Write(resp);
    return grpc::Status::OK;
  }
  const int total = static_cast<int>(records.size());
  for (int i = 0; i < total; ++i) {
    if (i == end_after) return grpc::Status::OK;
    if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    ListResourceResp resp;
    resp.set_index(i);
    resp.set_total(total);
    if (verb != "no-resource") {
      auto* res = resp.mutable_resource();
      res->mutable_desc()->set_type(desc.type());
      res->mutable_desc()->set_uuid(verb == "wrong-uuid" ? "00000000-0000-0000-0000-0000000000ff"
                                                          : records[i].uuid);
      res->set_msg_pack(verb == "bad-payload" ? std::string("{not json") : records[i].payload);
    }
    bytes_sent_ += static_cast<int64_t>(resp.ByteSizeLong()) + 5;
    // Buffered as a production server's stream is: only the first message
    // (which carries the headers) and every kFlushEvery-th wait for the
    // wire, rather than each message in turn.
    grpc::WriteOptions options;
    // Of 100 elements, 0, 64 and 99 go without the hint. In "slow" mode none has it, or the gaps
    // would not show on the wire.
    if (i % kFlushEvery != 0 && i + 1 < total && gap_ms == 0) options.set_buffer_hint();
    if (!writer->Write(resp, options)) break;
  }
  return grpc::Status::OK;
}

bool ApiService::SetMode(const std::string& mode) {
  static const char* const kModes[] = {"normal",   "end-early",  "empty",  "no-resource",
                                       "wrong-uuid", "bad-payload", "status", "silent",
                                       "slow",     "pushback",   "retry-info", "shed",
                                       "window"};
  const std::string verb = mode.substr(0, mode.find(' '));
  if (std::find(std::begin(kModes), std::end(kModes), verb) == std::end(kModes)) return false;
  // Built before the lock is taken, so a bad argument returns false with the old mode still in
  // force.
  std::unique_ptr<LoadShedder> shedder;
  if (verb == "shed") {
    double rate = 0;
    std::istringstream(mode.substr(verb.size())) >> rate;
    if (rate <= 0) return false;
    shedder = std::make_unique<LoadShedder>(rate);
  } else if (verb == "window") {
    int64_t opens_in_ms = -1;
    double rate = 0;
    std::istringstream(mode.substr(verb.size())) >> opens_in_ms >> rate;
    // The starting values make missing arguments fail: "window 5000" leaves rate at 0 and is
    // refused.
    if (opens_in_ms < 0 || rate <= 0) return false;
    // A robot's visit is its global sync: one listing of each type.
    shedder = std::make_unique<LoadShedder>(
        rate, std::chrono::steady_clock::now() + std::chrono::milliseconds(opens_in_ms), 2);
  }
  // Mode and shedder change together, so a listing sees either the old pair or the new one. Any
  // other mode stores a null shedder, which ends the shedding.
  MutexLock lock(mu_);
  // A shedding cloud serves the listings it lets in as it normally does.
  mode_ = shedder ? "normal" : mode;
  shedder_ = std::move(shedder);
  return true;
}

std::vector<std::string> ApiService::Requests() {
  MutexLock lock(mu_);
  return requests_;
}

int64_t ApiService::BytesSent() { return bytes_sent_.load(); }

std::vector<std::chrono::steady_clock::time_point> ApiService::RequestTimes() {
  MutexLock lock(mu_);
  return request_times_;
}

void ApiService::Generate(const std::string& type_dir, int count, const std::string& robot_id,
                          const std::vector<std::string>& images) {
  auto records = std::make_shared<std::vector<Record>>();
  // A negative count would turn into a huge size_t and make reserve throw.
  records->reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    char uuid[37];
    // The uuid depends on type and index alone, so generating again yields new editions of the
    // same records. Work map 10 is 000003a9-0000-4000-8000-00000000000a: 36 characters, and the
    // buffer's last byte holds the terminator.
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x",
                  type_dir == "work_map" ? 0x3a9u : 0x7c5u, static_cast<unsigned>(i));
    nlohmann::json doc = {{"uuid", uuid}, {"robot_id", robot_id}};
    if (type_dir == "work_map") {
      doc["user_id"] = "user-7";
      doc["name"] = "generated map " + std::to_string(i);
      doc["building"] = "B1";
      doc["floor"] = "2";
      doc["resolution"] = 0.05;
      // Stored as a string that itself holds JSON, not as a nested array; "desc" below is the
      // same.
      doc["zones"] = R"([{"id":1,"points":[[0,0],[4,0],[4,3]]}])";
      const char* const keys[] = {"inuse_addr", "original_addr", "thumbnail"};
      for (size_t k = 0; k < images.size() && k < 3; ++k) doc[keys[k]] = images[k];
    } else {
      doc["name"] = "generated task " + std::to_string(i) +
                    (images.empty() ? std::string() : ", " + images.front());
      doc["user_id"] = 7;
      doc["task_type"] = 1;
      doc["desc"] = R"({"zones":[1,2,3],"speed":0.6})";
      doc["cron"] = 3600 + i;
      doc["is_active"] = 1;
    }
    records->push_back({uuid, doc.dump()});
  }
  MutexLock lock(mu_);
  generated_[type_dir] = std::move(records);
}

std::string ApiService::Put(const std::string& type_dir, const std::string& json) {
  const std::string uuid = UuidOf(json);
  if (uuid.empty()) return "";
  const fs::path dir = fs::path(data_dir_) / type_dir;
  fs::create_directories(dir);
  // Written aside and renamed, so a listing never reads half a record.
  const fs::path tmp = dir / (uuid + ".json.tmp");
  // The temporary stream is closed at the end of this statement, so the text is flushed before the
  // rename.
  std::ofstream(tmp, std::ios::binary) << json;
  fs::rename(tmp, dir / (uuid + ".json"));
  return uuid;
}

}  // namespace robotsync::cloudsim
