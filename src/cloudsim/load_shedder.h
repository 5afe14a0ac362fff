#ifndef ROBOT_SYNC_CLOUDSIM_LOAD_SHEDDER_H_
#define ROBOT_SYNC_CLOUDSIM_LOAD_SHEDDER_H_

#include <chrono>
#include <map>
#include <string>

namespace robotsync::cloudsim {

// A cloud with room for "rate" listings a second, as a busy API server
// sheds load: a listing over the rate is refused with a pushback naming
// the time set aside for its client. Each client shed gets the next free
// slot, so clients shed together come back apart, and one that comes back
// at its slot (or later) is let in. A slot's listing is counted once, when
// it is set aside.
//
// REQUIRES: external synchronisation.
class LoadShedder {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // No slot comes before "opens": a cloud that is down until then names
  // each client's time from its opening on. A slot is room for one visit
  // of "visit" listings (a robot's global sync lists each resource type);
  // visits of more than one listing get slots a tenth further apart than
  // the rate alone asks, for the spread of the clients' arrivals, so that
  // no second holds more than the rate's listings.
  explicit LoadShedder(double rate, Time opens = {}, int visit = 1);
  // Whether the cloud is still down at "now".
  bool Closed(Time now) const { return now < opens_; }

  // Zero when the listing of "client" at "now" is let in; else how long
  // the client is asked to wait.
  std::chrono::milliseconds Admit(const std::string& client, Time now);

 private:
  // A client let in goes on until "until"; "paid" more listings of its
  // visit are in the slot it had.
  struct LetInUntil {
    Time until;
    int paid;
  };
  void LetIn(const std::string& client, Time now);

  const Time opens_;
  const std::chrono::nanoseconds interval_;  // between two listings
  const int visit_;
  const std::chrono::nanoseconds slot_;      // between two visits
  // Up to a second's worth of listings may come at once.
  const std::chrono::nanoseconds burst_;
  Time next_free_{};                     // the first slot not yet given
  std::map<std::string, Time> reserved_;  // a client's slot
  std::map<std::string, LetInUntil> let_in_;  // until when a client let in may go on
};

}  // namespace robotsync::cloudsim

#endif  // ROBOT_SYNC_CLOUDSIM_LOAD_SHEDDER_H_
