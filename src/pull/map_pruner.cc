/*
 * Decides from a map's stored rows whether its directory may go, and removes it. Sweep feeds
 * PruneIfDeleted each map found under the root; both share the set of directories already warned
 * about.
 */
#include "pull/map_pruner.h"

#include <vector>

#include "images/map_dir.h"
#include "log/log.h"

namespace robotsync {

Error MapPruner::PruneIfDeleted(const UUID& uuid) {
  const Result<MapRowCounts> rows = store_.CountWorkMapRows(uuid);
  if (!rows.ok()) return rows.error;
  // A map without rows is unknown, not deleted, so its directory stays. Two rows with one live
  // keep it too; two rows with none live go on to the removal.
  if (rows.value.all == 0 || rows.value.live > 0) return Error::Ok();
  const MapDir dir(map_root_, uuid);
  const Result<MapDirRemoval> removed = dir.Remove();
  if (!removed.ok()) {
    // A directory that cannot be removed costs only itself.
    log::Errorf("remove the directory of deleted map %s: %v", uuid.String(), removed.error);
    return Error::Ok();
  }
  if (removed.value.removed) {
    log::Infof("map %s is deleted: removed its directory %s", uuid.String(), dir.path());
    if (metrics_ != nullptr) metrics_->MapDirPruned();
  } else if (!removed.value.foreign.empty() && warned_.insert(dir.path()).second) {
    // insert reports true only for a new path, so later sweeps stay quiet.
    log::Warnf("map %s is deleted, but its directory stays: %s is not one of its images", uuid.String(),
               removed.value.foreign);
  }
  return Error::Ok();
}

void MapPruner::Sweep() {
  const Result<std::vector<UUID>> maps = MapDir::MapsUnder(map_root_);
  if (!maps.ok()) {
    log::Errorf("%v", maps.error);
    return;
  }
  for (const UUID& uuid : maps.value) {
    if (Error err = PruneIfDeleted(uuid)) {
      log::Errorf("count the rows of map %s: %v", uuid.String(), err);
    }
  }
}

}  // namespace robotsync
