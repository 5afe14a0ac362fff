#ifndef ROBOT_SYNC_LOG_JOURNAL_H_
#define ROBOT_SYNC_LOG_JOURNAL_H_

// The systemd journal's native protocol over its datagram socket.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace robotsync::log {

inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

using JournalFields = std::vector<std::pair<std::string, std::string>>;

// Field name → journal field name: digits and A-Z stay, a-z go upper case,
// anything else (each byte of a non-ASCII character too) becomes "_"; then
// one leading "_" is removed.
std::string StringifyKey(std::string_view name);

// The datagram payload: "NAME=value\n", or for values holding a newline
// "NAME\n", the length as 64-bit little endian, the value and "\n".
std::string SerializeJournalFields(const JournalFields& fields);

// True when a datagram connection to "socket_path" can be made.
bool JournalAvailable(const std::string& socket_path);

// True when standard output is a stream to the journal: systemd then sets
// JOURNAL_STREAM to "<device>:<inode>" of that stream.
bool StdoutIsJournal();

// Text of several lines that belongs together (the configuration dump at
// start-up): one journal entry at info level when standard output is the
// journal and the socket at "socket_path" takes it, since the journal
// would make each line of the stream an entry of its own; otherwise
// written to standard output as it is.
void WriteBlockToStdout(std::string_view text, const std::string& socket_path = kJournalSocket);

// Sends entries to the journal socket at a fixed path.
// Thread-safe: every Send is one independent sendmsg.
class JournalSocket {
 public:
  explicit JournalSocket(std::string socket_path);
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  // Sends one entry, without waiting. A payload too large for one datagram
  // travels in an unlinked temporary file under "/dev/shm/" whose
  // descriptor is passed. An error of kind kStalled: the journal's queue is
  // full, and the entry was not sent.
  Error Send(const JournalFields& fields);

 private:
  Error SendPayloadAsFile(const std::string& payload);

  const std::string path_;
  int fd_ = -1;
};

}  // namespace robotsync::log

#endif  // ROBOT_SYNC_LOG_JOURNAL_H_
