/*
 * Turns the text of a size setting into bytes by splitting off a unit suffix and parsing the rest
 * as a decimal number.
 */
#include "common/byte_size.h"

#include <charconv>
#include <cstdint>

namespace robotsync {

std::optional<int64_t> ParseByteSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t unit = 1;
  switch (text.back()) {
    case 'K': case 'k': unit = int64_t{1} << 10; break;
    case 'M': case 'm': unit = int64_t{1} << 20; break;
    case 'G': case 'g': unit = int64_t{1} << 30; break;
    default: break;
  }
  if (unit != 1) text.remove_suffix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Dividing avoids overflow in the product: with G, 8589934591 passes and 8589934592 is refused.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > INT64_MAX / unit) {
    return std::nullopt;
  }
  return n * unit;
}

}  // namespace robotsync
