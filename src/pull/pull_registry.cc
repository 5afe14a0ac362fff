#include "pull/pull_registry.h"

#include "pull/pull_map.h"
#include "pull/pull_task.h"

namespace robotsync {
namespace {

PullCommandRegistry& Registry() {
  static PullCommandRegistry registry;
  return registry;
}

}  // namespace

PullCommandRegistry MakePullCommandRegistry(std::shared_ptr<const PullDeps> deps) {
  return {
      {kWorkMapKey, std::make_shared<PullMapResource>(deps)},
      {kCronTaskKey, std::make_shared<PullTaskResource>(deps)},
  };
}

void InitPullCommandRegistry(std::shared_ptr<const PullDeps> deps) {
  Registry() = MakePullCommandRegistry(std::move(deps));
}

const PullCommandRegistry& pullCommandRegistry() { return Registry(); }

}  // namespace robotsync
