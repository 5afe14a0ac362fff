#ifndef ROBOT_SYNC_IMAGES_SCRUB_H_
#define ROBOT_SYNC_IMAGES_SCRUB_H_

// The scrub of the map images: flash wears, and a file can be changed by
// something other than this service, while the state recorded with it
// still claims the object it was downloaded from, so every later download
// would be answered "not modified". Every ScrubInterval each image under
// the map root is read, at ScrubBytesPerSecond, and its bytes are checked
// against the MD5 that the recorded state's ETag promises.
//
//   result      when                                          then
//   ok          the file's MD5 is the ETag's                  nothing
//   damaged     the MD5 differs, or the file is no longer     logged at error level; its
//               the one the state names (size, time, inode)   state is dropped, and the map
//                                                             is fetched again (an event of
//                                                             its own to the pull engine)
//   unchecked   no state, or an ETag that is no plain MD5     left alone
//               (multipart, encrypted)
//
// Nothing below the map root is followed: a map directory or an image
// that is a symbolic link, or an image that is no regular file (a FIFO, a
// device), is reported and left alone, never read or changed. An image is
// read up to the size it had when it was opened.
//
// The scrub reads on a thread of its own, never on the engine's, so it
// never holds up a pull; the one thing it writes is the removal of the
// state of a file it found damaged, through the file it read (an image the
// engine renamed into place meanwhile is not touched). A pass cut short by
// a restart starts again: only the end of a whole pass is recorded, as the
// wall-clock time in an attribute of the map root (no file among the maps),
// so that a robot restarted more often than the interval is still scrubbed.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "images/map_dir.h"
#include "metrics/metrics.h"

namespace robotsync {

using metrics::ScrubResult;

class Scrubber {
 public:
  struct Hooks {
    // The map of a damaged image, whose state was dropped: to be fetched
    // again. Called on the scrub's thread; must not wait for a pull.
    std::function<void(const UUID&)> repair;
    // Each image checked. May be empty.
    std::function<void(ScrubResult)> counted;
  };

  // The attribute of the map root that records when the last pass ended,
  // in Unix seconds.
  static constexpr const char* kDoneAttribute = "user.robot-sync.scrubbed";
  // The longest one wait, so that a wall clock that NTP moves is looked at
  // again.
  static constexpr std::chrono::hours kLongestWait{1};

  // A pass every "interval" (positive) at "bytes_per_second". "clock" must
  // outlive the scrubber.
  Scrubber(Clock& clock, std::string map_root, Duration interval, int64_t bytes_per_second,
           Hooks hooks);

  // Passes as they come due, until "stop".
  void Run(std::stop_token stop);

  // One pass over every image under the map root; false when "stop" cut
  // it short.
  bool Pass(std::stop_token stop);

 private:
  // How long until the next pass is due, by the end of the last one.
  Duration UntilDue();
  void RecordDone();
  // Checks one image of the map directory open as "dir_fd", if its file is
  // there; nothing when there is none, when it is a link or no regular
  // file (reported, and left alone), or when "stop" cut the read short.
  std::optional<ScrubResult> Check(const MapDir& dir, int dir_fd, const MapImage& image,
                                   std::stop_token stop);
  // The MD5 of the first "size" bytes of the open file, read at the
  // scrub's rate, in lower-case hex; empty when it cannot be read or "stop"
  // came.
  std::string ReadMd5(int fd, int64_t size, std::stop_token stop);

  Clock& clock_;
  const std::string map_root_;
  const Duration interval_;
  const int64_t bytes_per_second_;
  const Hooks hooks_;
  // The scrub thread's own: when the next chunk may be read.
  SteadyTime next_read_{};
  // The end of the last pass, on the monotonic clock, when this process
  // made one.
  std::optional<SteadyTime> last_pass_;
  bool warned_ = false;  // that the end of a pass cannot be recorded
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_IMAGES_SCRUB_H_
