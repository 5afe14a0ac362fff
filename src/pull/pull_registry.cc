#include "pull/pull_registry.h"

#include "pull/pull_map.h"
#include "pull/pull_task.h"

namespace robotsync {

const PullCommandRegistry& pullCommandRegistry() {
  static const PullCommandRegistry registry = {
      {kWorkMapKey, std::make_shared<PullMapResource>()},
      {kCronTaskKey, std::make_shared<PullTaskResource>()},
  };
  return registry;
}

}  // namespace robotsync
