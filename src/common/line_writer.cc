#include "common/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace robotsync {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

LineWriter::LineWriter(int fd, std::chrono::milliseconds wait) : fd_(fd), wait_(wait) {
  MutexLock lock(mu_);
  Follow();
}

void LineWriter::Follow() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  if (st.st_dev == dev_ && st.st_ino == ino_ && mode_known_) return;
  // A new file behind the descriptor (it was redirected): its own mode.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mode_known_ = true;
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  stalled_ = torn_ = false;
  mode_ = Mode::kBlocking;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // The same pipe or terminal, as a description of this writer's own.
    // Without /proc (or for a pipe whose reader is gone) the writes block
    // as they always did.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    own_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own_fd_ >= 0) mode_ = Mode::kOwnDescription;
  }
}

LineWriter::~LineWriter() {
  MutexLock lock(mu_);
  if (own_fd_ >= 0) ::close(own_fd_);
}

ssize_t LineWriter::WriteSome(std::string_view text) {
  while (true) {
    ssize_t n;
    switch (mode_) {
      case Mode::kSocket:
        n = ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Mode::kOwnDescription:
        n = ::write(own_fd_, text.data(), text.size());
        break;
      case Mode::kBlocking:
      default:
        n = ::write(fd_, text.data(), text.size());
        break;
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

Error LineWriter::Write(std::string_view line) {
  MutexLock lock(mu_);
  Follow();
  const auto deadline = SteadyClock::now() + (stalled_ ? std::chrono::milliseconds(0) : wait_);
  // A line cut before is ended first.
  std::string ended;
  const size_t ending = torn_ ? 1 : 0;
  if (torn_) ended = "\n" + std::string(line);
  const std::string_view text = torn_ ? std::string_view(ended) : line;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = WriteSome(text.substr(written));
    if (n < 0) return Error(ErrorKind::kLocalIo, std::strerror(errno));
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd p{mode_ == Mode::kOwnDescription ? own_fd_ : fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (written == text.size()) {
    stalled_ = torn_ = false;
    return Error::Ok();
  }
  // What was cut needs its newline: this line if part of it went out, or
  // still the one before if not even the newline did.
  torn_ = written > ending || (ending == 1 && written == 0);
  stalled_ = true;
  dropped_.fetch_add(1);
  const size_t line_written = written > ending ? written - ending : 0;
  return Error(ErrorKind::kStalled, "the reader takes nothing: " +
                                        std::to_string(line.size() - line_written) +
                                        " bytes dropped");
}

LineWriter& LineWriter::Stdout() {
  // Never destroyed: any thread may write until the process ends.
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

LineWriter& LineWriter::Stderr() {
  static LineWriter* writer = new LineWriter(STDERR_FILENO);
  return *writer;
}

}  // namespace robotsync
