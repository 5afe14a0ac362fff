#ifndef ROBOT_SYNC_PULL_PULL_TASK_H_
#define ROBOT_SYNC_PULL_PULL_TASK_H_

#include "pull/puller.h"
#include "store/records.h"

namespace robotsync {

template <>
struct PullerTraits<CronTask> {
  static constexpr robot_api_server::ResourceType kType = robot_api_server::ResourceTypeCronTask;
  static constexpr const char* kFinishLine = "finish pull all task";
  static constexpr const char* kNilLine = "stream error, cronTask uuid must not nil";
  static Error CheckDeps(const PullDeps* deps);
  static Result<CronTask> Decode(std::string_view json) { return DecodeCronTask(json); }
  static std::vector<Error> UpsertAll(RecordWriter& writer, std::vector<CronTask>& records) {
    return writer.UpSertCronTasks(records);
  }
  static constexpr bool kHasAfterStore = false;
};

// Pulls cron tasks ("ROBOT.cron_task").
using PullTaskResource = ResourcePuller<CronTask>;

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_TASK_H_
