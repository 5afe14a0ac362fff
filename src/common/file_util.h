#ifndef ROBOT_SYNC_COMMON_FILE_UTIL_H_
#define ROBOT_SYNC_COMMON_FILE_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync {

// What "mode" (of stat) says a file is, for a line that names it: "a FIFO",
// "a character device", "a directory", ...
const char* FileKindOf(mode_t mode);

// The most a settings file may hold (the configuration, the object-storage
// settings, the identity and its key): far more than any of them needs.
inline constexpr int64_t kLargestSettingsFile = int64_t{1} << 20;

// The whole content of the regular file at "path", of at most "max_bytes"
// (negative: no bound). It is opened without waiting, so a FIFO with no
// writer is refused at once instead of holding the caller for good, and
// anything but a regular file (a FIFO, a device such as /dev/zero, a
// directory) is refused with its kind named, as is a file larger than
// "max_bytes", with its size; these refusals are of kind kBadSettings, the
// others of kLocalIo. Errors read "open <path>: <reason>" or
// "read <path>: <reason>", never the content.
Result<std::string> ReadWholeFile(const std::string& path, int64_t max_bytes);

// Writes "text" whole to standard output, past short writes and signals:
// for the diagnostics that go to standard output besides the log. Gives up
// quietly when the output is gone, and drops what a reader that stopped
// reading does not take (LineWriter).
void WriteToStdout(std::string_view text);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_FILE_UTIL_H_
