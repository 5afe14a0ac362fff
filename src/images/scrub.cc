#include "images/scrub.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "common/file_util.h"
#include "images/image_file.h"
#include "log/log.h"
#include "s3/etag.h"

namespace robotsync {
namespace {

// An open file descriptor, closed on every way out.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

}  // namespace

Scrubber::Scrubber(Clock& clock, std::string map_root, Duration interval, int64_t bytes_per_second,
                   Hooks hooks)
    : clock_(clock),
      map_root_(std::move(map_root)),
      interval_(interval),
      bytes_per_second_(std::max<int64_t>(bytes_per_second, 1)),
      hooks_(std::move(hooks)) {}

void Scrubber::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Duration wait = UntilDue();
    if (wait > Duration::zero()) {
      if (!clock_.SleepFor(std::min<Duration>(wait, kLongestWait), stop)) return;
      continue;
    }
    if (!Pass(stop)) return;
  }
}

Duration Scrubber::UntilDue() {
  if (last_pass_) {
    const auto since = clock_.Steady() - *last_pass_;
    return since >= interval_ ? Duration::zero()
                              : std::chrono::ceil<Duration>(interval_ - since);
  }
  // Before this process's first pass, the map root tells when the last one
  // ended. A time to come means a wall clock stepped back since: the end is
  // not known, and a pass is due.
  char text[32];
  const ssize_t n = ::getxattr(map_root_.c_str(), kDoneAttribute, text, sizeof(text));
  int64_t done = 0;
  // Anything but a whole number of seconds was not written here.
  if (n <= 0 || std::from_chars(text, text + n, done).ptr != text + n) return Duration::zero();
  const int64_t since = clock_.NowUnix() - done;
  if (done <= 0 || since < 0 || std::chrono::seconds(since) >= interval_) return Duration::zero();
  return std::chrono::ceil<Duration>(interval_ - std::chrono::seconds(since));
}

void Scrubber::RecordDone() {
  last_pass_ = clock_.Steady();
  // Losing it costs a pass. Without user attributes (tmpfs before Linux
  // 6.6), every start begins with a pass.
  const std::string text = std::to_string(clock_.NowUnix());
  if (::setxattr(map_root_.c_str(), kDoneAttribute, text.data(), text.size(), 0) != 0 &&
      errno != ENOENT && !warned_) {
    warned_ = true;
    log::Warnf("scrub: setxattr %s: %s; every start begins with a pass", map_root_,
               std::strerror(errno));
  }
}

bool Scrubber::Pass(std::stop_token stop) {
  int checked = 0, damaged = 0, unchecked = 0;
  const Result<std::vector<UUID>> maps = MapDir::MapsUnder(map_root_);
  if (!maps.ok()) log::Errorf("scrub: %v", maps.error);
  // The root is the operator's and may be a link; nothing below it is
  // followed, so that the scrub reads and changes nothing outside it.
  const Fd root(::open(map_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const UUID& map : maps.value) {
    if (root.fd < 0) break;
    const MapDir dir(map_root_, map);
    const Fd dir_fd(::openat(root.fd, map.String().c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.fd < 0) {
      // Gone since the listing, or no directory of its own to read.
      if (errno != ENOENT) {
        log::Warnf("scrub: map %s: %s is not a directory (%s); it is left alone",
                   map.String(), dir.path(), errno == ELOOP ? "a symbolic link" : std::strerror(errno));
      }
      continue;
    }
    for (const MapImage& image : kMapImages) {
      const std::optional<ScrubResult> result = Check(dir, dir_fd.fd, image, stop);
      if (stop.stop_requested()) return false;
      if (!result) continue;
      ++checked;
      if (*result == ScrubResult::kDamaged) ++damaged;
      if (*result == ScrubResult::kUnchecked) ++unchecked;
      if (hooks_.counted) hooks_.counted(*result);
    }
  }
  log::Infof("scrub: %d images read, %d damaged, %d not checked", checked, damaged, unchecked);
  RecordDone();
  return true;
}

std::optional<ScrubResult> Scrubber::Check(const MapDir& dir, int dir_fd, const MapImage& image,
                                           std::stop_token stop) {
  const std::string path = dir.FinalPath(image);
  // Never a link, and never waiting in open() for a FIFO's writer.
  const Fd file(::openat(dir_fd, image.names.final,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ELOOP) {
      log::Warnf("scrub: map %s: %s is a symbolic link; it is left alone", dir.map().String(),
                 path);
    }
    return std::nullopt;  // not there (yet): nothing to check
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    log::Warnf("scrub: map %s: %s is %s; it is left alone", dir.map().String(), path,
               FileKindOf(st.st_mode));
    return std::nullopt;
  }
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::optional<ImageState> state = ReadImageState(file.fd);
  if (!state || state->partial()) return ScrubResult::kUnchecked;  // nothing to check it by
  std::string why;
  if (!StillAsWritten(*state, file.fd)) {
    why = "is no longer the file that was written (its size, time or inode changed)";
  } else if (!s3::IsPlainMd5(state->etag)) {
    return ScrubResult::kUnchecked;
  } else {
    // The size it had as it was opened: a file that something else keeps
    // writing to is not chased past it.
    const std::string md5 = ReadMd5(file.fd, st.st_size, stop);
    // Read once, past the robot's cache: the scrub is not what it keeps.
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED);
    if (stop.stop_requested()) return std::nullopt;
    const std::string want = s3::Md5OfEtag(state->etag);
    if (md5 == want) return ScrubResult::kOk;
    why = md5.empty() ? "cannot be read" : "has MD5 " + md5 + " where its object has " + want;
  }
  log::Errorf("scrub: map %s: %s %s; it is fetched again", dir.map().String(), path, why);
  if (Error err = DropImageState(file.fd, path)) log::Errorf("scrub: %v", err);
  if (hooks_.repair) hooks_.repair(dir.map());
  return ScrubResult::kDamaged;
}

std::string Scrubber::ReadMd5(int fd, int64_t size, std::stop_token stop) {
  return FileMd5(fd, [&](int64_t last_read) {
    // At most the rate: after a wait, no burst to catch up.
    next_read_ += std::chrono::nanoseconds(last_read * int64_t{1000000000} / bytes_per_second_);
    const SteadyTime now = clock_.Steady();
    if (next_read_ <= now) {
      next_read_ = now;
      return true;
    }
    return clock_.SleepFor(std::chrono::ceil<Duration>(next_read_ - now), stop);
  }, size);
}

}  // namespace robotsync
