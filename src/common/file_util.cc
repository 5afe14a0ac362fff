/*
 * Loads a file into memory under a size bound and passes diagnostics to the shared standard output
 * writer. ReadWholeFile opens the path first and then judges the open descriptor, so the file
 * checked is the file read even if the path is replaced meanwhile.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/line_writer.h"

namespace robotsync {

const char* FileKindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of unknown kind";
}

Result<std::string> ReadWholeFile(const std::string& path, int64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {"", Error(ErrorKind::kLocalIo, "open " + path + ": " + std::strerror(errno))};
  // Every failure after the open leaves through here, so the descriptor is closed once. The reason
  // is already copied into "why" before close runs, so close cannot change the errno it came from.
  auto refuse = [&](ErrorKind kind, const std::string& why) -> Result<std::string> {
    ::close(fd);
    return {"", Error(kind, "read " + path + ": " + why)};
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(ErrorKind::kLocalIo, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    return refuse(ErrorKind::kBadSettings,
                  std::string(FileKindOf(st.st_mode)) + ", not a regular file");
  }
  const auto too_large = [&](int64_t size) {
    return refuse(ErrorKind::kBadSettings, std::to_string(size) + " bytes, more than the " +
                                               std::to_string(max_bytes) + " such a file may have");
  };
  // Refuses by the reported size before reading anything; a file of exactly "max_bytes" passes.
  if (max_bytes >= 0 && st.st_size > max_bytes) return too_large(st.st_size);
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(ErrorKind::kLocalIo, std::strerror(errno));
    }
    text.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is bounded all the same.
    if (max_bytes >= 0 && static_cast<int64_t>(text.size()) > max_bytes) {
      // Names the bytes read so far, not the file's size: with a bound of 1048576 and full
      // 8192-byte reads, that is 1056768.
      return too_large(static_cast<int64_t>(text.size()));
    }
  }
  ::close(fd);
  return {std::move(text), Error::Ok()};
}

void WriteToStdout(std::string_view text) { (void)LineWriter::Stdout().Write(text); }

}  // namespace robotsync
