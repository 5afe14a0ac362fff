#include "pull/pull_map.h"

namespace robotsync {

Error PullMapResource::GetResource() const {
  return Error("the work-map pull is not available in this build");
}

PullCommandPtr PullMapResource::Make(std::string key, WatchEventPtr event) const {
  return std::make_shared<PullMapResource>(std::move(key), std::move(event));
}

}  // namespace robotsync
