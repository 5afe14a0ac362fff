#ifndef ROBOT_SYNC_COMMON_FILE_UTIL_H_
#define ROBOT_SYNC_COMMON_FILE_UTIL_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync {

// The whole content of the file at "path". Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Writes "text" whole to standard output, past short writes and signals:
// for the diagnostics that go to standard output besides the log. Gives up
// quietly when the output is gone, and drops what a reader that stopped
// reading does not take (LineWriter).
void WriteToStdout(std::string_view text);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_FILE_UTIL_H_
