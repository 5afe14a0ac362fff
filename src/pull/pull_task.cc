#include "pull/pull_task.h"

namespace robotsync {

Error PullerTraits<CronTask>::CheckDeps(const PullDeps* deps) {
  if (deps == nullptr || deps->store == nullptr) return Error("the cron-task pull has no store");
  return Error::Ok();
}

Error PullerTraits<CronTask>::Upsert(const PullDeps& deps, CronTask& task) {
  return deps.store->UpSertOneCronTask(task);
}

}  // namespace robotsync
