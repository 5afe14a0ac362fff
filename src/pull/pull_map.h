#ifndef ROBOT_SYNC_PULL_PULL_MAP_H_
#define ROBOT_SYNC_PULL_PULL_MAP_H_

#include "pull/listing_pull.h"
#include "store/records.h"

namespace robotsync {

struct ObjectFetch;

// Pulls work maps ("ROBOT.work_map"): their rows, then each stored map's
// directory and its three images.
class PullMapResource final : public ListingPull<WorkMap> {
 public:
  // An empty prototype, or the command for "event".
  explicit PullMapResource(std::shared_ptr<const PullDeps> deps = nullptr, std::string key = "",
                           WatchEventPtr event = nullptr);

 private:
  Error CheckDeps() const override;
  std::vector<Error> WriteGroup(RecordWriter& writer, std::vector<WorkMap>& maps) const override {
    return writer.UpSertWorkMaps(maps);
  }
  // Only a download error that is neither a missing object nor an empty key
  // ends the pull. A deleted map's directory is removed instead, when that
  // is asked for.
  Error AfterStore(const WorkMap& map) const override;
  bool HasOwnSteps() const override { return true; }
  // After a full listing, the directories of every deleted map go, when
  // that is asked for.
  void AfterListing() const override;
  // One image's download, in the metrics.
  void CountImage(const Error& err, const ObjectFetch& fetch) const;
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_MAP_H_
