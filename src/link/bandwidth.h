#ifndef ROBOT_SYNC_LINK_BANDWIDTH_H_
#define ROBOT_SYNC_LINK_BANDWIDTH_H_

// Download rates: one rate, and a timetable of them by the robot's local
// wall-clock time, in the syntax of rclone's --bwlimit.
//
//   rate        "512" (KiB/s, as a bare number is), "512B", "64K", "10M",
//               "1.5G" (1024-based, either case), "off" (no cap); a pair
//               "UP:DOWN" takes its download side. At least 1K; 0 is
//               refused ("off" is no cap, and a cap of nothing would never
//               end a download).
//   timetable   slots apart by blanks or ";": "HH:MM,RATE" every day, or
//               "DAY-HH:MM,RATE" every week (DAY: Mon ... Sun, either case).
//               Each slot's rate holds from its time until the next slot's;
//               the last holds round to the first (past midnight, or the end
//               of the week). A rate alone is one slot for all hours.
//   refused     daily and weekly slots together (which one holds on a Monday
//               at 09:00 would be a guess), two slots at one time, a rate
//               alone next to slots, and anything the forms above do not
//               read. The error names the slot at fault by its place and
//               says what is wrong, quoting none of the text: the timetable
//               may sit in a file that holds a secret.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace robotsync {

// The least cap a rate may set: libcurl hands the body over in pieces of at
// least a KiB.
inline constexpr int64_t kLeastRate = 1024;

// A rate in bytes a second, 0 for "off"; the error says what is accepted,
// without quoting "text".
Result<int64_t> ParseRate(std::string_view text);

class BandwidthSchedule {
 public:
  // No timetable: no cap at any time.
  BandwidthSchedule() = default;
  // An empty text is no timetable.
  static Result<BandwidthSchedule> Parse(std::string_view text);

  bool empty() const { return slots_.empty(); }
  // The cap in force at the local time "local" (tm_wday, tm_hour, tm_min);
  // 0: none.
  int64_t RateAt(const std::tm& local) const;
  // The lowest cap of any slot; 0 when no slot caps.
  int64_t LowestCap() const;

 private:
  struct Slot {
    int minute;  // of the day, or of the week from Monday 00:00
    int64_t rate;
    bool operator<(const Slot& o) const { return minute < o.minute; }
  };
  std::vector<Slot> slots_;  // by minute
  bool weekly_ = false;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_LINK_BANDWIDTH_H_
