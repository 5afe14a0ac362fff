#ifndef ROBOT_SYNC_COMMON_FREE_SPACE_H_
#define ROBOT_SYNC_COMMON_FREE_SPACE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync {

// The free space that downloads leave on the map directory's file system
// ("[map_path] KeepFree"), for the robot's database, journal and other
// software. A root-run service is not held back by ext4's reserved blocks,
// so it keeps a reserve of its own. A value.
class KeepFree {
 public:
  // The default when the setting is absent: five percent.
  KeepFree() = default;

  // "0" (off), a size in bytes with an optional K, M or G (1024-based), or
  // a percentage of the file system such as "5%". The error says what is
  // wrong with "text".
  static Result<KeepFree> Parse(std::string_view text);

  bool off() const { return bytes_ == 0 && percent_ == 0; }

  // Whether the file system that holds the open file "fd" can take "more"
  // bytes and still keep the reserve; an error of kind kNoSpace that names
  // "path", the free space and the reserve otherwise. Free space is what
  // root may use (statvfs's free blocks).
  Error Check(int fd, const std::string& path, int64_t more) const;

  // As the setting reads, for messages: "5%", "64M".
  const std::string& text() const { return text_; }

 private:
  int64_t bytes_ = 0;
  double percent_ = 5;
  std::string text_ = "5%";
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_FREE_SPACE_H_
