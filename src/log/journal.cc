/*
 * Serializes named values into datagrams for the systemd journal and sends them over a Unix socket
 * without blocking. JournalSocket::Send tries one plain datagram first and falls back to passing a
 * file descriptor when the kernel refuses the size. The socket's path and descriptor are set at
 * construction and only read until destruction, so concurrent sends share no changing state.
 * WriteBlockToStdout builds on this: it checks whether standard output leads to the journal, then
 * chooses between one entry and plain output.
 */
#include "log/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_util.h"
#include "common/line_writer.h"
#include "log/format.h"

namespace robotsync::log {
namespace {

// Refuses a path that would fill sun_path, since the zeroed byte after the copied text serves as
// its terminator.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Reads errno, so call it before anything that may change errno, close() included.
Error ErrnoError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

Error Busy() { return Error(ErrorKind::kStalled, "the journal takes nothing now"); }

bool ValidJournalName(std::string_view name) {
  if (name.empty() || name.front() == '_') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// "_my-key" first becomes "_MY_KEY", then "MY_KEY"; a lone "_" ends up as an empty name.
std::string StringifyKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += '_';
    }
    // A non-ASCII character counts once, however many bytes it takes.
    size_t step = 1;
    if (c >= 0xC0) {
      while (i + step < name.size() &&
             (static_cast<unsigned char>(name[i + step]) & 0xC0) == 0x80) {
        ++step;
      }
    }
    i += step;
  }
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  return out;
}

std::string SerializeJournalFields(const JournalFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!ValidJournalName(name)) {
      (void)LineWriter::Stderr().Write(
          Sprintf("variable name %s contains invalid character, ignoring\n", name));
    }
    if (value.find('\n') == std::string::npos) {
      out += name;
      out += '=';
      out += value;
      out += '\n';
    } else {
      out += name;
      out += '\n';
      uint64_t len = value.size();
      // Shifting makes the byte order independent of the host: a length of 258 (0x0102) is written
      // as 02 01 and six zero bytes.
      for (int i = 0; i < 8; ++i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
      out += value;
      out += '\n';
    }
  }
  return out;
}

bool JournalAvailable(const std::string& socket_path) {
  sockaddr_un addr;
  if (!MakeAddress(socket_path, &addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket sends no entry; it only shows whether a socket at that path
  // accepts this process.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

JournalSocket::JournalSocket(std::string socket_path) : path_(std::move(socket_path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

JournalSocket::~JournalSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Error JournalSocket::Send(const JournalFields& fields) {
  // The constructor cannot report a failed socket(), so the failure surfaces here, on each send.
  if (fd_ < 0) return Error("journal socket could not be created");
  sockaddr_un addr;
  if (!MakeAddress(path_, &addr)) return Error("journal socket path too long");
  const std::string payload = SerializeJournalFields(fields);
  // Never waits: a journal that does not read its socket costs entries,
  // not the thread that logs.
  const ssize_t n = ::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (n >= 0) return Error::Ok();
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Busy();
  if (errno == EMSGSIZE || errno == ENOBUFS) return SendPayloadAsFile(payload);
  return ErrnoError("journal send");
}

Error JournalSocket::SendPayloadAsFile(const std::string& payload) {
  // An array, because mkostemp writes the chosen name over the X's. Unlinking at once leaves the
  // descriptor as the file's only hold, so no exit path has to remove it.
  char name[] = "/dev/shm/journal.XXXXXX";
  const int file = ::mkostemp(name, O_CLOEXEC);
  if (file < 0) return ErrnoError("journal temporary file");
  ::unlink(name);
  size_t done = 0;
  while (done < payload.size()) {
    const ssize_t n = ::write(file, payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("journal temporary file write");
      ::close(file);
      return err;
    }
    done += static_cast<size_t>(n);
  }

  sockaddr_un addr;
  // The result needs no check: Send has already accepted the same constant path.
  MakeAddress(path_, &addr);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // No data buffers are set; the datagram carries nothing but the descriptor.
  msghdr msg = {};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof(addr);
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &file, sizeof(int));
  const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Settled before close(), which could overwrite errno. Closing our descriptor is fine after a
  // successful send, as the queued message holds its own reference to the file.
  Error err = sent >= 0                                 ? Error::Ok()
              : (errno == EAGAIN || errno == EWOULDBLOCK) ? Busy()
                                                        : ErrnoError("journal send descriptor");
  ::close(file);
  return err;
}

bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st;
  if (stream == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  // The trailing %c detects leftovers: "8:123" converts two items and passes, "8:123x" converts
  // three and is rejected.
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

void WriteBlockToStdout(std::string_view text, const std::string& socket_path) {
  if (StdoutIsJournal()) {
    std::string_view message = text;
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    JournalSocket journal(socket_path);
    // Any failed send, a full queue included, falls through to standard output with the text's
    // newlines intact.
    if (journal.Send({{"PRIORITY", "6"}, {"MESSAGE", std::string(message)}}).ok()) return;
  }
  WriteToStdout(text);
}

}  // namespace robotsync::log
