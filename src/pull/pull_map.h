#ifndef ROBOT_SYNC_PULL_PULL_MAP_H_
#define ROBOT_SYNC_PULL_PULL_MAP_H_

#include "pull/puller.h"
#include "store/records.h"

namespace robotsync {

template <>
struct PullerTraits<WorkMap> {
  static constexpr robot_api_server::ResourceType kType = robot_api_server::ResourceTypeMap;
  static constexpr const char* kFinishLine = "finish pull all map";
  static constexpr const char* kNilLine = "stream error, workMap uuid must not nil";
  static Error CheckDeps(const PullDeps* deps);
  static Result<WorkMap> Decode(std::string_view json) { return DecodeWorkMap(json); }
  static std::vector<Error> UpsertAll(RecordWriter& writer, std::vector<WorkMap>& records) {
    return writer.UpSertWorkMaps(records);
  }
  // The map's directory and its three images. Only a download error that is
  // neither a missing object nor an empty key ends the pull.
  static constexpr bool kHasAfterStore = true;
  static Error AfterStore(const PullDeps& deps, const WorkMap& map);
};

// Pulls work maps ("ROBOT.work_map") and their images.
using PullMapResource = ResourcePuller<WorkMap>;

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_MAP_H_
