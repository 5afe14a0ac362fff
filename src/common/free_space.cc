/*
 * Turns a setting's text into a reserve, either a byte count or a share of the file system, and
 * tests a planned write against it. Parse leaves at most one of the two numbers nonzero; Check
 * picks the form by that, and does nothing when both are zero.
 */
#include "common/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/byte_size.h"


namespace robotsync {
namespace {

std::string MiB(double bytes) { return fmt::format("{:.1f} MiB", bytes / 1048576); }

}  // namespace

Result<KeepFree> KeepFree::Parse(std::string_view text) {
  KeepFree k;
  k.text_ = std::string(text);
  auto bad = [&] {
    return Result<KeepFree>{
        {}, Error(fmt::format("KeepFree {:?} is not 0, a size with K, M or G, or a percentage "
                              "such as 5%",
                              text))};
  };
  if (text.empty()) return bad();
  if (text.back() == '%') {
    const std::string_view number = text.substr(0, text.size() - 1);
    if (number.empty() || number.size() > 12) return bad();
    double p = -1;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), p);
    // from_chars also accepts "nan", which fails both comparisons, so the negated range test
    // refuses it. The end test refuses leftovers, as in "5x%".
    if (ec != std::errc() || end != number.data() + number.size() || !(p >= 0 && p < 100)) {
      return bad();
    }
    k.percent_ = p;
    k.bytes_ = 0;
    return {k, Error::Ok()};
  }
  const std::optional<int64_t> bytes = ParseByteSize(text);
  if (!bytes) return bad();
  // A new KeepFree starts at five percent, and Check prefers a percentage, so without this reset
  // the byte count would be ignored.
  k.percent_ = 0;
  k.bytes_ = *bytes;
  return {k, Error::Ok()};
}

Error KeepFree::Check(int fd, const std::string& path, int64_t more) const {
  if (off()) return Error::Ok();
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) != 0) {
    return Error(ErrorKind::kLocalIo, fmt::format("statvfs {}: {}", path, std::strerror(errno)));
  }
  const double unit = static_cast<double>(fs.f_frsize);
  const double free = static_cast<double>(fs.f_bfree) * unit;
  // The percentage is of the total size, not of what is free: 5% of 1000 MiB reserves 50 MiB, so
  // with 120 MiB free a write of 70 passes and one of 71 does not.
  const double reserve =
      percent_ > 0 ? static_cast<double>(fs.f_blocks) * unit * percent_ / 100 : bytes_;
  if (free - static_cast<double>(more) >= reserve) return Error::Ok();
  return Error(ErrorKind::kNoSpace,
               fmt::format("no space for {}: its file system has {} free, {} more would leave "
                           "less than the reserve of {} (KeepFree {})",
                           path, MiB(free), MiB(static_cast<double>(more)), MiB(reserve), text_));
}

}  // namespace robotsync
