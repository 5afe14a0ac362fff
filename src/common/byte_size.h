#ifndef ROBOT_SYNC_COMMON_BYTE_SIZE_H_
#define ROBOT_SYNC_COMMON_BYTE_SIZE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace robotsync {

// A size setting: a whole number of bytes, at most 12 digits, with an
// optional K, M or G (1024-based, either case). Nothing for anything else.
std::optional<int64_t> ParseByteSize(std::string_view text);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_BYTE_SIZE_H_
