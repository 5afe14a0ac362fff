#ifndef ROBOT_SYNC_COMMON_HEX_H_
#define ROBOT_SYNC_COMMON_HEX_H_

#include <cstddef>
#include <string>

namespace robotsync {

// "n" bytes as lower-case hexadecimal, two digits a byte (how digests are
// written and compared).
inline std::string LowerHex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_HEX_H_
