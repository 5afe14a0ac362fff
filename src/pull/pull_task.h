#ifndef ROBOT_SYNC_PULL_PULL_TASK_H_
#define ROBOT_SYNC_PULL_PULL_TASK_H_

#include <memory>

#include "pull/pull_command.h"
#include "pull/resource_stream.h"

namespace robotsync {

// Pulls cron tasks ("ROBOT.cron_task").
class PullTaskResource final : public PullCommand {
 public:
  // An empty prototype; "deps" may be null only in tests of the commands.
  explicit PullTaskResource(std::shared_ptr<const PullDeps> deps = nullptr)
      : PullCommand("", nullptr), deps_(std::move(deps)) {}
  PullTaskResource(std::shared_ptr<const PullDeps> deps, std::string key, WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)), deps_(std::move(deps)) {}

  Error GetResource() const override;

 protected:
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override;

 private:
  const std::shared_ptr<const PullDeps> deps_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_TASK_H_
