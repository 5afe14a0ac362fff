/*
 * Ties each resource key to the prototype command that serves it.
 */
#include "pull/pull_registry.h"

#include "pull/pull_map.h"
#include "pull/pull_task.h"

namespace robotsync {
PullCommandRegistry MakePullCommandRegistry(std::shared_ptr<const PullDeps> deps) {
  // Copied, not moved: moving "deps" into the first entry would leave the second with null.
  return {
      {kWorkMapKey, std::make_shared<PullMapResource>(deps)},
      {kCronTaskKey, std::make_shared<PullTaskResource>(deps)},
  };
}

}  // namespace robotsync
