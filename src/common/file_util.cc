#include "common/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/line_writer.h"

namespace robotsync {

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error(ErrorKind::kLocalIo, "open " + path + ": " + std::strerror(errno))};
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err(ErrorKind::kLocalIo, "read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return {"", err};
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(text), Error::Ok()};
}

void WriteToStdout(std::string_view text) { (void)LineWriter::Stdout().Write(text); }

}  // namespace robotsync
