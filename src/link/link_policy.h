#ifndef ROBOT_SYNC_LINK_LINK_POLICY_H_
#define ROBOT_SYNC_LINK_LINK_POLICY_H_

// What a metered link asks of the image downloads, as [map_path] OnMetered
// and MeteredBytesPerSecond set it:
//
//   OnMetered   while the link is metered
//   ignore      downloads go on as on any link (the default: a robot that
//               only ever has LTE must still get its maps)
//   wait        image downloads wait; a download under way stops at once,
//               keeping what arrived, and the maps whose images wait are
//               owed until the link is unmetered
//   cap         downloads go no faster than MeteredBytesPerSecond
//
// The link's state comes from NetworkManager (see MeteredWatch); without
// one the link counts as unmetered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace robotsync {

enum class OnMetered { kIgnore, kWait, kCap };

// "ignore", "wait" or "cap" (empty: ignore).
Result<OnMetered> ParseOnMetered(std::string_view text);

// NetworkManager's NMMetered: 0 unknown, 1 yes, 2 no, 3 guess-yes, 4
// guess-no. A guess of yes counts as yes, as libnm advises; every other
// value (unknown among them) as no.
bool IsMeteredValue(uint32_t nm_metered);

// Thread-safe: the link's watcher sets the state, the engine's downloads
// read it for every piece of a body, without a lock.
class LinkPolicy {
 public:
  // Called, on the thread that changed the state and without the policy's
  // lock, after the link turned metered or unmetered; "owed" holds the maps
  // owed when it turned unmetered (taken from the policy), else nothing.
  using ChangeHook = std::function<void(bool metered, std::vector<std::string> owed)>;

  LinkPolicy() = default;
  // "metered_cap" in bytes a second, for kCap (0: none).
  LinkPolicy(OnMetered mode, int64_t metered_cap) : mode_(mode), metered_cap_(metered_cap) {}
  LinkPolicy(const LinkPolicy&) = delete;
  LinkPolicy& operator=(const LinkPolicy&) = delete;

  // Call before the first SetMetered.
  void SetChangeHook(ChangeHook hook) EXCLUDES(mu_);

  OnMetered mode() const { return mode_; }
  void SetMetered(bool metered) EXCLUDES(mu_);
  bool metered() const { return metered_.load(); }
  // Image downloads wait now: OnMetered wait, on a metered link.
  bool Holding() const { return mode_ == OnMetered::kWait && metered(); }
  // The cap the link sets now, in bytes a second; 0: none.
  int64_t Cap() const { return mode_ == OnMetered::kCap && metered() ? metered_cap_ : 0; }
  // The cap it sets whenever it is metered; 0: none.
  int64_t CapWhenMetered() const { return mode_ == OnMetered::kCap ? metered_cap_ : 0; }

  // A map whose images wait for an unmetered link. False when the link is
  // no longer held back (it turned unmetered since the download stopped):
  // nothing is owed then, and the caller goes on at once.
  bool Owe(const std::string& map_uuid) EXCLUDES(mu_);
  size_t owed() const EXCLUDES(mu_);

 private:
  const OnMetered mode_ = OnMetered::kIgnore;
  const int64_t metered_cap_ = 0;
  mutable Mutex mu_;
  // Written under mu_, so that the maps owed go with the state they were
  // owed in; read without it.
  std::atomic<bool> metered_{false};
  std::set<std::string> owed_ GUARDED_BY(mu_);
  ChangeHook hook_ GUARDED_BY(mu_);
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_LINK_LINK_POLICY_H_
