#ifndef ROBOT_SYNC_COMMON_LINE_WRITER_H_
#define ROBOT_SYNC_COMMON_LINE_WRITER_H_

// Writes whole lines to a descriptor whose reader may stop reading (a pipe,
// a terminal, journald's stream socket behind standard output and error),
// without ever blocking the writer for long:
//
//   the reader             a line
//   keeps up               is written whole, past short writes and signals
//   falls behind           is waited for, at most the bound (kWait) in all
//   stopped: a line was    gets no wait: what the descriptor takes at once is
//   dropped since the      written, the rest dropped; the first line written
//   last whole one         whole again ends the stall
//
// A line dropped part-way is ended with a newline before the next line, so
// that a cut never joins two lines. A regular file is written with plain
// blocking writes: the disk, not a reader, bounds them.
//
// The descriptor itself is never made non-blocking: others share it (a
// terminal, a parent's pipe). A pipe or a terminal is opened again, as a
// non-blocking description of this writer's own; a socket takes
// non-blocking sends. The descriptor is looked at before each line, so a
// redirection (dup2 over it) is followed.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"

namespace robotsync {

class LineWriter {
 public:
  static constexpr std::chrono::seconds kWait{5};

  // Writes to "fd", which must stay open for the writer's life.
  explicit LineWriter(int fd, std::chrono::milliseconds wait = kWait);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // One whole line (or any text kept together). Of kind kStalled when the
  // reader did not take it all, and the rest was dropped; another kind when
  // the descriptor failed.
  Error Write(std::string_view line) EXCLUDES(mu_);

  // The lines dropped in whole or in part.
  int64_t dropped() const { return dropped_.load(); }

  // The process's standard output and standard error, each one writer.
  static LineWriter& Stdout();
  static LineWriter& Stderr();

 private:
  enum class Mode { kBlocking, kOwnDescription, kSocket };

  // Sets the mode for the file the descriptor now refers to, when it
  // changed.
  void Follow() REQUIRES(mu_);
  // Writes what the descriptor takes now: the bytes written, 0 when it
  // takes none, -1 on a failure (errno set).
  ssize_t WriteSome(std::string_view text) REQUIRES(mu_);

  const int fd_;
  const std::chrono::milliseconds wait_;
  std::atomic<int64_t> dropped_{0};

  Mutex mu_;
  // The file behind the descriptor, and how it is written.
  bool mode_known_ GUARDED_BY(mu_) = false;
  dev_t dev_ GUARDED_BY(mu_) = 0;
  ino_t ino_ GUARDED_BY(mu_) = 0;
  Mode mode_ GUARDED_BY(mu_) = Mode::kBlocking;
  int own_fd_ GUARDED_BY(mu_) = -1;  // kOwnDescription: the non-blocking description
  bool stalled_ GUARDED_BY(mu_) = false;  // a line was dropped since the last whole one
  bool torn_ GUARDED_BY(mu_) = false;     // the last line was cut part-way
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_LINE_WRITER_H_
