#ifndef ROBOT_SYNC_PULL_PULL_REGISTRY_H_
#define ROBOT_SYNC_PULL_PULL_REGISTRY_H_

#include <memory>

#include "pull/pull_command.h"
#include "pull/listing_pull.h"

namespace robotsync {

// "ROBOT.work_map" → an empty PullMapResource, "ROBOT.cron_task" → an
// empty PullTaskResource, both working with "deps".
PullCommandRegistry MakePullCommandRegistry(std::shared_ptr<const PullDeps> deps);

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_REGISTRY_H_
