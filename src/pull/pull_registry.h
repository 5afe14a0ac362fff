#ifndef ROBOT_SYNC_PULL_PULL_REGISTRY_H_
#define ROBOT_SYNC_PULL_PULL_REGISTRY_H_

#include "pull/pull_command.h"

namespace robotsync {

// The service's registry: "ROBOT.work_map" → an empty PullMapResource,
// "ROBOT.cron_task" → an empty PullTaskResource. Built on first use, which
// start-up makes happen before any thread starts.
const PullCommandRegistry& pullCommandRegistry();

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULL_REGISTRY_H_
