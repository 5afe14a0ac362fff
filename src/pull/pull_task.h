#ifndef ROBOT_SYNC_PULL_PULL_TASK_H_
#define ROBOT_SYNC_PULL_PULL_TASK_H_

#include "pull/listing_pull.h"
#include "store/records.h"

namespace robotsync {

// Pulls cron tasks ("ROBOT.cron_task"): their rows, nothing more.
class PullTaskResource final : public ListingPull<CronTask> {
 public:
  // An empty prototype, or the command for "event".
  explicit PullTaskResource(std::shared_ptr<const PullDeps> deps = nullptr, std::string key = "",
                            WatchEventPtr event = nullptr);

 private:
  Error CheckDeps() const override;
  std::vector<Error> WriteGroup(RecordWriter& writer, std::vector<CronTask>& tasks) const override {
    return writer.UpSertCronTasks(tasks);
  }
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_TASK_H_
