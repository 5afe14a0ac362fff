#include "pull/pull_task.h"

namespace robotsync {

Error PullerTraits<CronTask>::CheckDeps(const PullDeps* deps) {
  if (deps == nullptr || deps->store == nullptr) return Error("the cron-task pull has no store");
  return Error::Ok();
}

}  // namespace robotsync
