#include "pull/pull_task.h"

namespace robotsync {

Error PullerTraits<CronTask>::CheckDeps(const PullDeps* deps) {
  if (deps == nullptr || deps->store == nullptr) return Error("the cron-task pull has no store");
  return Error::Ok();
}

std::vector<Error> PullerTraits<CronTask>::UpsertAll(const PullDeps& deps,
                                                    std::vector<CronTask>& records) {
  return deps.store->UpSertCronTasks(records);
}

}  // namespace robotsync
