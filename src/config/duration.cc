/*
 * Parses duration settings in one pass from left to right, adding up number and unit pairs and
 * stopping at the first fault with an error that quotes the text.
 */
#include "config/duration.h"

#include <charconv>
#include <string>

#include "log/format.h"

namespace robotsync {
namespace {

constexpr std::chrono::hours kLongest{100 * 24};

// The length of one unit, or zero for a character that is none.
Duration Unit(char c) {
  switch (c) {
    case 's': return std::chrono::seconds(1);
    case 'm': return std::chrono::minutes(1);
    case 'h': return std::chrono::hours(1);
    case 'd': return std::chrono::hours(24);
    default: return Duration::zero();
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Result<Duration>{{}, Error(log::Sprintf("%q is no duration: %s", std::string(text), why))};
  };
  if (text == "0") return {Duration::zero(), Error::Ok()};
  if (text.empty()) return bad("it is empty");
  Duration total = Duration::zero();
  // Starts at the maximum so that any first unit passes the order check below.
  Duration last_unit = Duration::max();
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    int64_t n = 0;
    const auto [after, ec] = std::from_chars(at, end, n);
    // from_chars accepts a minus sign, hence the test for n < 0, and a number too big for 64 bits
    // also ends here.
    if (ec != std::errc() || after == at || n < 0) return bad("a whole number must come first");
    if (after == end) return bad("a number without its unit (s, m, h or d)");
    const Duration unit = Unit(*after);
    if (unit == Duration::zero()) return bad(log::Sprintf("%q is no unit (s, m, h or d)", std::string(1, *after)));
    if (unit >= last_unit) return bad("each unit at most once, the largest first");
    // Dividing first keeps n * unit from overflowing: for 101d the quotient is 100, and 101
    // exceeds it.
    if (n > kLongest / unit) return bad("longer than 100 days");
    total += n * unit;
    last_unit = unit;
    at = after + 1;
  }
  if (total > kLongest) return bad("longer than 100 days");
  return {total, Error::Ok()};
}

}  // namespace robotsync
