#include "cloudsim/load_shedder.h"

#include <algorithm>

namespace robotsync::cloudsim {
namespace {

using std::chrono::milliseconds;

// A client that comes back this much before its slot is let in all the
// same: the clocks of the two ends and the way there differ a little.
constexpr milliseconds kEarly{50};
// How long after its slot a client's further listings are let in.
constexpr milliseconds kGoOn{2000};

milliseconds Until(LoadShedder::Time t, LoadShedder::Time now) {
  return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(t - now));
}

}  // namespace

LoadShedder::LoadShedder(double rate, Time opens, int visit)
    : opens_(opens),
      interval_(std::chrono::nanoseconds(static_cast<int64_t>(1e9 / std::max(rate, 0.001)))),
      visit_(std::max(visit, 1)),
      // A visit of one listing (shedding alone) keeps the spacing it had.
      slot_(visit_ > 1 ? interval_ * visit_ * 11 / 10 : interval_),
      burst_(std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::seconds(1)) -
                                                       interval_)),
      next_free_(opens) {}

milliseconds LoadShedder::Admit(const std::string& client, Time now) {
  if (auto it = reserved_.find(client); it != reserved_.end()) {
    if (now + kEarly >= it->second && !Closed(now)) {
      reserved_.erase(it);
      LetIn(client, now);
      return milliseconds(0);
    }
    return Until(it->second, now);
  }
  next_free_ = std::max(next_free_, now);
  if (auto it = let_in_.find(client); it != let_in_.end() && !Closed(now)) {
    const bool going_on = now <= it->second.until;
    int& paid = it->second.paid;
    if (going_on && paid > 0) {  // a listing of the visit its slot was given for
      --paid;
      return milliseconds(0);
    }
    let_in_.erase(it);
    if (going_on) {
      next_free_ += interval_;
      return milliseconds(0);
    }
  }
  const Time slot = next_free_;
  next_free_ += slot_;
  if (slot - now <= burst_ && !Closed(now)) {
    if (visit_ > 1) LetIn(client, now);
    return milliseconds(0);
  }
  reserved_[client] = slot;
  return Until(slot, now);
}

void LoadShedder::LetIn(const std::string& client, Time now) {
  let_in_[client] = {now + kGoOn, visit_ - 1};
}

}  // namespace robotsync::cloudsim
