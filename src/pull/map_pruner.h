#ifndef ROBOT_SYNC_PULL_MAP_PRUNER_H_
#define ROBOT_SYNC_PULL_MAP_PRUNER_H_

#include <set>
#include <string>

#include "common/error.h"
#include "metrics/metrics.h"
#include "store/store.h"
#include "store/uuid.h"

namespace robotsync {

// Removes the directories of maps that the cloud deleted ("[map_path]
// PruneDeleted = true"), so that a robot's disk does not fill with maps
// replaced over months. A directory goes only when its name is a map's
// canonical UUID, the map has rows and none of them is live, and it holds
// nothing but the service's own files; anything else there keeps it, with
// one warning per directory.
//
// REQUIRES: the engine thread only.
class MapPruner {
 public:
  // "store" (and "metrics", which may be null) must outlive the pruner.
  MapPruner(std::string map_root, RecordStore& store, metrics::Metrics* metrics)
      : map_root_(std::move(map_root)), store_(store), metrics_(metrics) {}

  // After a record of map "uuid" was stored: removes its directory when
  // the map has rows and none of them is live. An error is the store's; a
  // directory that cannot be removed is logged and costs only itself.
  Error PruneIfDeleted(const UUID& uuid);

  // After a full listing of the maps: looks at every map directory under
  // the root. Failures are logged and cost only their directory.
  void Sweep();

 private:
  const std::string map_root_;
  RecordStore& store_;
  metrics::Metrics* const metrics_;
  std::set<std::string> warned_;  // directories left for what they hold
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_MAP_PRUNER_H_
