#ifndef ROBOT_SYNC_PULL_PULL_TASK_H_
#define ROBOT_SYNC_PULL_PULL_TASK_H_

#include "pull/pull_command.h"

namespace robotsync {

// Pulls cron tasks ("ROBOT.cron_task").
class PullTaskResource final : public PullCommand {
 public:
  // An empty prototype.
  PullTaskResource() : PullCommand("", nullptr) {}
  PullTaskResource(std::string key, WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)) {}

  Error GetResource() const override;

 protected:
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_TASK_H_
