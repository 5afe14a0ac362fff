#include "pull/pull_task.h"

namespace robotsync {

Error PullTaskResource::GetResource() const {
  return Error("the cron-task pull is not available in this build");
}

PullCommandPtr PullTaskResource::Make(std::string key, WatchEventPtr event) const {
  return std::make_shared<PullTaskResource>(std::move(key), std::move(event));
}

}  // namespace robotsync
