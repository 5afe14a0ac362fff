/*
 * Fits cron tasks into the shared listing pull, giving it their resource type, log lines, decoder,
 * dependency check and command factory.
 */
#include "pull/pull_task.h"

namespace robotsync {

PullTaskResource::PullTaskResource(std::shared_ptr<const PullDeps> deps, std::string key,
                                   WatchEventPtr event)
    : ListingPull({robot_api_server::ResourceTypeCronTask, "finish pull all task",
                   "stream error, cronTask uuid must not nil", &DecodeCronTask},
                  std::move(deps), std::move(key), std::move(event)) {}

Error PullTaskResource::CheckDeps() const {
  // The null test of deps() comes first, so short-circuiting keeps the member reads off a null
  // pointer.
  if (deps() == nullptr || deps()->store == nullptr || deps()->clock == nullptr) {
    return Error("the cron-task pull has no store or clock");
  }
  return Error::Ok();
}

// The new command shares this object's PullDeps instead of copying it.
PullCommandPtr PullTaskResource::Make(std::string key, WatchEventPtr event) const {
  return std::make_shared<PullTaskResource>(deps(), std::move(key), std::move(event));
}

}  // namespace robotsync
