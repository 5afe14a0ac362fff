#ifndef ROBOT_SYNC_COMMON_FILE_UTIL_H_
#define ROBOT_SYNC_COMMON_FILE_UTIL_H_

#include <string>

#include "common/error.h"

namespace robotsync {

// The whole content of the file at "path". Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_FILE_UTIL_H_
