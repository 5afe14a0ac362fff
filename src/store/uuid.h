#ifndef ROBOT_SYNC_STORE_UUID_H_
#define ROBOT_SYNC_STORE_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync {

// A 16-byte RFC 4122 identifier; all zero is the nil UUID, meaning none.
class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the 36-character form, the same with one extra character at
  // each end (braces), "urn:uuid:" in any case plus the 36-character form,
  // and 32 bare hexadecimal digits; digits in either case.
  static Result<UUID> Parse(std::string_view text);
  // A random version-4 UUID from the system's secure random source; the
  // process aborts if that source fails.
  static UUID NewV4();

  bool IsNil() const;
  // 36 lower-case characters, 8-4-4-4-12.
  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_UUID_H_
