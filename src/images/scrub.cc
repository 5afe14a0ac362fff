#include "images/scrub.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/hex.h"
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

// The maps under "root", in UUID order, as this service names their
// directories.
std::vector<UUID> MapsUnder(const std::string& root) {
  std::vector<UUID> maps;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root.c_str()));
  if (!dir) {
    if (errno != ENOENT) log::Errorf("scrub: open %s: %s", root, std::strerror(errno));
    return maps;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::optional<UUID> uuid = MapDir::MapOfName(e->d_name)) maps.push_back(*uuid);
  }
  std::sort(maps.begin(), maps.end(),
            [](const UUID& a, const UUID& b) { return a.bytes() < b.bytes(); });
  return maps;
}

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
  char text[32] = {};
  if (::getxattr(map_root_.c_str(), kDoneAttribute, text, sizeof(text) - 1) <= 0) {
    return Duration::zero();
  }
  const int64_t done = std::atoll(text);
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
  for (const UUID& map : MapsUnder(map_root_)) {
    const MapDir dir(map_root_, map);
    for (const MapImage& image : kMapImages) {
      const std::optional<ScrubResult> result = Check(dir, image, stop);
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

std::optional<ScrubResult> Scrubber::Check(const MapDir& dir, const MapImage& image,
                                           std::stop_token stop) {
  const std::string path = dir.FinalPath(image);
  const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;  // not there (yet), or a link: nothing to check
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::optional<ImageState> state = ReadImageState(file.fd);
  if (!state || state->partial()) return ScrubResult::kUnchecked;  // nothing to check it by
  std::string why;
  if (!StillAsWritten(*state, file.fd)) {
    why = "is no longer the file that was written (its size, time or inode changed)";
  } else if (!s3::IsPlainMd5(state->etag)) {
    return ScrubResult::kUnchecked;
  } else {
    const std::string md5 = ReadMd5(file.fd, stop);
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

std::string Scrubber::ReadMd5(int fd, std::stop_token stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  std::vector<char> buf(kChunk);
  while (true) {
    // At most the rate: after a wait, no burst to catch up.
    const SteadyTime now = clock_.Steady();
    if (next_read_ > now) {
      if (!clock_.SleepFor(std::chrono::ceil<Duration>(next_read_ - now), stop)) return "";
    } else {
      next_read_ = now;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    next_read_ += std::chrono::nanoseconds(n * int64_t{1000000000} / bytes_per_second_);
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  return LowerHex(digest, len);
}

}  // namespace robotsync
