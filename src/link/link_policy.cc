/*
 * Holds the link's metered state and the maps waiting for it to end. Owe tests the state and adds
 * a map under the lock SetMetered holds while it changes the state and empties the set, so no map
 * is added after the set was taken for an unmetered link.
 */
#include "link/link_policy.h"

#include <utility>

#include "log/log.h"

namespace robotsync {

Result<OnMetered> ParseOnMetered(std::string_view text) {
  if (text.empty() || text == "ignore") return {OnMetered::kIgnore, Error::Ok()};
  if (text == "wait") return {OnMetered::kWait, Error::Ok()};
  if (text == "cap") return {OnMetered::kCap, Error::Ok()};
  return {OnMetered::kIgnore,
          Error(log::Sprintf("OnMetered %q is not one of ignore, wait, cap", std::string(text)))};
}

bool IsMeteredValue(uint32_t nm_metered) { return nm_metered == 1 || nm_metered == 3; }

void LinkPolicy::SetChangeHook(ChangeHook hook) {
  MutexLock lock(mu_);
  hook_ = std::move(hook);
}

void LinkPolicy::SetMetered(bool metered) {
  ChangeHook hook;
  std::vector<std::string> owed;
  {
    MutexLock lock(mu_);
    // A repeated report of the same state ends here, without calling the hook.
    if (metered_.load() == metered) return;
    metered_.store(metered);
    if (!metered) {
      owed.assign(owed_.begin(), owed_.end());
      owed_.clear();
    }
    hook = hook_;
  }
  // With the lock released, the hook can call Owe or owed() without deadlock.
  if (hook) hook(metered, std::move(owed));
}

bool LinkPolicy::Owe(const std::string& map_uuid) {
  MutexLock lock(mu_);
  if (!metered_.load() || mode_ != OnMetered::kWait) return false;
  owed_.insert(map_uuid);
  return true;
}

size_t LinkPolicy::owed() const {
  MutexLock lock(mu_);
  return owed_.size();
}

}  // namespace robotsync
