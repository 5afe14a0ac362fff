#ifndef ROBOT_SYNC_PULL_RESOURCE_STREAM_H_
#define ROBOT_SYNC_PULL_RESOURCE_STREAM_H_

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "pull/api_client.h"
#include "pull/pull_command.h"
#include "store/store.h"

namespace robotsync {

class ObjectDownloader;

// What the pullers need; shared by every command made from a prototype.
struct PullDeps {
  // The cloud API client, or null when it could not be set up.
  std::function<ResourceApi*()> api;
  RecordStore* store = nullptr;
  // The verified robot ID, or empty.
  std::function<std::string()> robot_id;
  // The root of the map directories.
  std::string map_dir;
  ObjectDownloader* downloader = nullptr;
};

// What happened to one stream element's record.
enum class RecordOutcome { kStored, kSkipped };

// The differences between the two pullers.
struct PullerSettings {
  robot_api_server::ResourceType type;
  const char* finish_line;  // logged when the listing is complete
  // Decodes, filters and stores one payload for the local robot ID.
  std::function<Result<RecordOutcome>(const std::string& msg_pack, const std::string& robot_id)>
      handle;
};

// The stream loop both pullers share: one GetResources call for the
// event's type of update, each element checked, decoded, filtered and
// stored in stream order, until an element completes the listing.
Error RunResourceStream(const PullDeps& deps, const WatchEvent* event, const PullerSettings& settings);

// Steps for one record: decode, keep only the local robot's, skip a nil
// UUID with "nil_line", clear the cloud's ID, upsert.
template <typename T>
Result<RecordOutcome> DecodeAndUpsert(const std::string& msg_pack, const std::string& robot_id,
                                      Result<T> (*decode)(std::string_view),
                                      const std::function<Error(T&)>& upsert,
                                      const char* nil_line, T* stored = nullptr);

}  // namespace robotsync

#include "pull/resource_stream_inl.h"

#endif  // ROBOT_SYNC_PULL_RESOURCE_STREAM_H_
