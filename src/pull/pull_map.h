#ifndef ROBOT_SYNC_PULL_PULL_MAP_H_
#define ROBOT_SYNC_PULL_PULL_MAP_H_

#include "pull/pull_command.h"

namespace robotsync {

// Pulls work maps ("ROBOT.work_map").
class PullMapResource final : public PullCommand {
 public:
  // An empty prototype.
  PullMapResource() : PullCommand("", nullptr) {}
  PullMapResource(std::string key, WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)) {}

  Error GetResource() const override;

 protected:
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_MAP_H_
