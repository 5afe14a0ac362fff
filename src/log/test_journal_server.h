/*
 * Plays the receiving end of the journal for tests. The constructor binds a socket in a new
 * directory, the logger under test sends to path(), and Receive returns one datagram, adding the
 * content of a passed file to its payload. That payload then goes to DecodeJournalPayload, which
 * splits it into named values.
 */
#ifndef ROBOT_SYNC_LOG_TEST_JOURNAL_SERVER_H_
#define ROBOT_SYNC_LOG_TEST_JOURNAL_SERVER_H_

// Test only: a datagram socket standing in for the journal, and a decoder of
// the native protocol.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace robotsync::log {

using DecodedFields = std::vector<std::pair<std::string, std::string>>;

// Decodes "NAME=value\n" and "NAME\n<le64 length><value>\n" items, in order.
inline DecodedFields DecodeJournalPayload(const std::string& p) {
  DecodedFields out;
  size_t i = 0;
  while (i < p.size()) {
    const size_t nl = p.find('\n', i);
    const size_t eq = p.find('=', i);
    // An equals sign after the newline belongs to a later value, so it does not count. For
    // "PRIORITY=6\n", eq is 8 and nl is 10: the value is the one byte at 9, and the next item
    // starts at 11.
    if (eq != std::string::npos && (nl == std::string::npos || eq < nl)) {
      out.emplace_back(p.substr(i, eq - i), p.substr(eq + 1, nl - eq - 1));
      i = nl + 1;
      continue;
    }
    std::string name = p.substr(i, nl - i);
    uint64_t len = 0;
    for (int k = 0; k < 8; ++k) {
      // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended. The
      // bytes 2C 01 and six zeros give 44 + 256 = 300.
      len |= static_cast<uint64_t>(static_cast<unsigned char>(p[nl + 1 + k])) << (8 * k);
    }
    out.emplace_back(std::move(name), p.substr(nl + 9, len));
    // For "MESSAGE" nl is 7, the length fills bytes 8 to 15 and the value starts at 16, so a
    // 3-byte value must be closed by a newline at 19.
    if (p[nl + 9 + len] != '\n') throw std::runtime_error("binary field not closed by newline");
    i = nl + 9 + len + 1;
  }
  return out;
}

class TestJournalServer {
 public:
  TestJournalServer() {
    char dir[] = "/tmp/journal-test.XXXXXX";
    // mkdtemp fills in the X characters in place, so the template is a writable array.
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/socket";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("bind test journal socket");
    }
    // A datagram that never comes makes Receive throw after five seconds instead of hanging the
    // test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // The socket file goes before its directory, since rmdir needs an empty one. Later sends to this
  // path fail, which a logger test relies on.
  ~TestJournalServer() {
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }

  struct Datagram {
    std::string payload;      // the datagram's own bytes
    bool via_descriptor = false;
    std::string file_path;    // the passed file's /proc link target
  };

  // Receives one datagram; a passed descriptor is read in full.
  Datagram Receive() {
    std::vector<char> buf(1 << 20);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) throw std::runtime_error("no datagram received");
    Datagram d;
    d.payload.assign(buf.data(), static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int file;
      std::memcpy(&file, CMSG_DATA(c), sizeof(int));
      d.via_descriptor = true;
      char link[256] = {};
      const std::string proc = "/proc/self/fd/" + std::to_string(file);
      // readlink adds no terminator; the zeroed array and the spared last byte supply it.
      if (::readlink(proc.c_str(), link, sizeof(link) - 1) > 0) d.file_path = link;
      ::lseek(file, 0, SEEK_SET);
      // The passed descriptor shares its file offset with the sender's, hence the seek to the
      // start before reading.
      char chunk[65536];
      ssize_t r;
      while ((r = ::read(file, chunk, sizeof(chunk))) > 0) d.payload.append(chunk, r);
      ::close(file);
    }
    return d;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace robotsync::log

#endif  // ROBOT_SYNC_LOG_TEST_JOURNAL_SERVER_H_
