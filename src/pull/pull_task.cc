#include "pull/pull_task.h"

namespace robotsync {

Error PullTaskResource::GetResource() const {
  if (!deps_ || !deps_->store) return Error("the cron-task pull has no store");
  const PullDeps& deps = *deps_;
  const PullerSettings settings{
      robot_api_server::ResourceTypeCronTask, "finish pull all task",
      [&](const std::string& msg_pack, const std::string& robot_id) {
        return DecodeAndUpsert<CronTask>(
            msg_pack, robot_id, &DecodeCronTask,
            [&](CronTask& t) { return deps.store->UpSertOneCronTask(t); },
            "stream error, cronTask uuid must not nil");
      }};
  return RunResourceStream(deps, event().get(), settings);
}

PullCommandPtr PullTaskResource::Make(std::string key, WatchEventPtr event) const {
  return std::make_shared<PullTaskResource>(deps_, std::move(key), std::move(event));
}

}  // namespace robotsync
