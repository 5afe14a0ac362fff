#include "pull/map_pruner.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "images/map_dir.h"
#include "log/log.h"

namespace robotsync {

Error MapPruner::PruneIfDeleted(const UUID& uuid) {
  const Result<MapRowCounts> rows = store_.CountWorkMapRows(uuid);
  if (!rows.ok()) return rows.error;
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
    log::Warnf("map %s is deleted, but its directory stays: %s is not one of its images", uuid.String(),
               removed.value.foreign);
  }
  return Error::Ok();
}

void MapPruner::Sweep() {
  std::unique_ptr<DIR, CloseDir> root(::opendir(map_root_.c_str()));
  if (!root) {
    if (errno != ENOENT) log::Errorf("open %s: %s", map_root_, std::strerror(errno));
    return;
  }
  std::vector<UUID> maps;
  while (const dirent* e = ::readdir(root.get())) {
    if (std::optional<UUID> uuid = MapDir::MapOfName(e->d_name)) maps.push_back(*uuid);
  }
  for (const UUID& uuid : maps) {
    if (Error err = PruneIfDeleted(uuid)) {
      log::Errorf("count the rows of map %s: %v", uuid.String(), err);
    }
  }
}

}  // namespace robotsync
