#ifndef ROBOT_SYNC_LOG_LOG_H_
#define ROBOT_SYNC_LOG_LOG_H_

// The process-wide log. Every entry becomes one line on standard error,
// "<count> [<LEVEL>] <message>[ <file>:<line>]", and, unless switched off,
// one entry in the systemd journal. The count is the number of entries at
// info level or more severe emitted so far.
//
// Writing a diagnostic: log::Infof, Warnf, Errorf (Fatalf, Panicf at
// start-up), which add the caller's file and line; Info and Error do the
// same with their values joined instead of formatted. L().Log writes a line
// without a location, for a line that must carry none.

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/line_writer.h"
#include "common/mutex.h"
#include "common/error.h"
#include "log/format.h"
#include "log/journal.h"

namespace robotsync::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};
inline constexpr int kLevelCount = 7;

// "PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE" or "UNKNOWN".
const char* LevelText(Level level);
// The journal's priority for a level; -1 for trace, which is not sent.
int JournalPriority(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Entry {
  Level level = Level::kInfo;
  std::string message;
  std::vector<Field> fields;

  const std::string* FindField(std::string_view name) const;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual robotsync::Error Fire(const Entry& entry) = 0;
};

// Counts the emitted entries at info level or more severe.
class LogCounterHook final : public Hook {
 public:
  std::vector<Level> Levels() const override;
  robotsync::Error Fire(const Entry& entry) override EXCLUDES(mu_);
  int64_t InfoLevelCount() const EXCLUDES(mu_);

 private:
  mutable robotsync::Mutex mu_;
  int64_t InfoLevelCount_ GUARDED_BY(mu_) = 0;  // never goes down
};

class CustomFormatter {
 public:
  explicit CustomFormatter(const LogCounterHook& counterHook) : counterHook_(counterHook) {}
  // "%d [%s] %s %v:%v\n" with CODE_FILE and CODE_LINE, else "%d [%s] %s\n".
  std::string Format(const Entry& entry) const;

 private:
  const LogCounterHook& counterHook_;
};

// Sends each entry to the journal with PRIORITY, MESSAGE (the console line)
// and the entry's fields. An entry the journal cannot take at once (its
// socket's queue full: journald busy or stuck) is dropped and counted, not
// waited for, and is no failure of the hook.
class JournalHook final : public Hook {
 public:
  JournalHook(const LogCounterHook& counterHook, std::string socket_path);
  std::vector<Level> Levels() const override;
  robotsync::Error Fire(const Entry& entry) override;
  int64_t dropped() const { return dropped_.load(); }

 private:
  CustomFormatter formatter_;
  JournalSocket socket_;
  std::atomic<int64_t> dropped_{0};
};

// Where console lines go.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole line.
  virtual robotsync::Error Write(std::string_view line) = 0;
};

// Writes each line to a descriptor through a LineWriter: a reader that
// stops reading costs the lines it does not take (an error of kind
// kStalled), never a writer that waits for good. Standard error has one
// writer for the whole process.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd, std::chrono::milliseconds wait = LineWriter::kWait);
  robotsync::Error Write(std::string_view line) override;

 private:
  std::unique_ptr<LineWriter> own_;  // for a descriptor other than standard error
  LineWriter& writer_;
};

class DiscardOutput final : public Output {
 public:
  robotsync::Error Write(std::string_view) override { return robotsync::Error::Ok(); }
};

struct LoggerOptions {
  bool journal = true;
  std::string journal_socket = kJournalSocket;
  std::shared_ptr<Output> output;  // standard error when empty
};

// The longest message an entry keeps; a longer one is cut at a character's
// boundary and marked "... [cut: N bytes in all]", on the console and in
// the journal alike.
inline constexpr size_t kLongestMessage = 16 * 1024;
std::string CutMessage(std::string message);

// Where an entry goes, for the count of those dropped.
enum class Sink { kJournal, kConsole };

// Thread-safe. Lines never interleave: each is formatted and written under
// one lock. The hooks (the counter, the journal) fire first, outside that
// lock, so a slow journal never holds up another thread's line; the count a
// line shows is the counter's value when the line is formatted, which other
// threads' entries may already have moved on.
class Logger {
 public:
  explicit Logger(const LoggerOptions& options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level threshold) { threshold_.store(static_cast<int>(threshold)); }
  Level level() const { return static_cast<Level>(threshold_.load()); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= threshold_.load(); }
  void SetOutput(std::shared_ptr<Output> output) EXCLUDES(mu_);
  void AddHook(std::shared_ptr<Hook> hook) EXCLUDES(mu_);

  const LogCounterHook& counterHook() const { return *counterHook_; }
  // The entries that a sink did not take: a journal whose socket was full,
  // a console whose reader did not keep up.
  int64_t Dropped(Sink sink) const;

  // Emits one entry. An entry at panic level aborts the process after it is
  // written; ending the process for fatal entries is the caller's choice.
  void Log(Level level, std::string message, std::vector<Field> fields = {}) EXCLUDES(mu_);

  // Direct use, without a location.
  template <typename... Args>
  void Logf(Level level, FormatString<std::type_identity_t<Args>...> format,
            const Args&... args) {
    if (Enabled(level)) Log(level, Sprintf<Args...>(format, args...));
  }

 private:
  std::atomic<int> threshold_{static_cast<int>(Level::kInfo)};
  std::shared_ptr<LogCounterHook> counterHook_;
  CustomFormatter formatter_;

  std::atomic<int64_t> console_dropped_{0};
  // Set by the constructor, constant afterwards; null: no journal.
  std::shared_ptr<JournalHook> journal_;

  mutable robotsync::Mutex mu_;  // serialises writing
  std::shared_ptr<Output> output_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Hook>> hooks_[kLevelCount] GUARDED_BY(mu_);
};

// Settings read from SPDLOG_STDOUT, SPDLOG_SYSTEMD and SPDLOG_LEVEL; each
// argument is the variable's value or null when it is unset.
struct LogSettings {
  bool console = true;
  bool journal = true;
  Level threshold = Level::kInfo;
};
LogSettings ParseLogSettings(const char* stdout_var, const char* systemd_var,
                             const char* level_var);

// Builds the process-wide logger; only the first call has an effect.
void Init(bool journal, const std::string& journal_socket = kJournalSocket);
// Reads the environment and configures the process-wide logger. Runs first
// thing in the process.
void ConfigureFromEnvironment();
// The process-wide logger; aborts if Init has not run.
Logger& L();
// The process-wide logger's Dropped; 0 before Init.
int64_t DroppedEntries(Sink sink);

// Where a log call was written, taken as a defaulted argument
// ROBOT_SYNC_CALL_SITE. clang 14 cannot build std::source_location from
// GCC's standard library; its builtins give the caller's place, also
// through the conversion to Located (GCC's give the place of this header).
#if defined(__clang__)
struct CallSite {
  const char* file;
  unsigned line_number;
  const char* file_name() const { return file; }
  unsigned line() const { return line_number; }
};
#define ROBOT_SYNC_CALL_SITE \
  ::robotsync::log::CallSite { __builtin_FILE(), static_cast<unsigned>(__builtin_LINE()) }
#else
using CallSite = std::source_location;
#define ROBOT_SYNC_CALL_SITE std::source_location::current()
#endif

// A format string, checked against the values like FormatString, and the
// place it was written.
template <typename... Args>
struct Located {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Located(const S& f, CallSite l = ROBOT_SYNC_CALL_SITE) : format(f), loc(l) {}

  FormatString<Args...> format;
  CallSite loc;
};

// CODE_FILE and CODE_LINE of a call site.
std::vector<Field> WithLoc(const CallSite& loc);
// Logs through the process-wide logger with the call site's location.
void EmitLocated(Level level, const CallSite& loc, std::string message);
[[noreturn]] void ExitAfterFatal();

template <typename... Args>
void Infof(Located<std::type_identity_t<Args>...> f, const Args&... args) {
  if (L().Enabled(Level::kInfo)) {
    EmitLocated(Level::kInfo, f.loc, Sprintf<Args...>(f.format, args...));
  }
}
template <typename... Args>
void Warnf(Located<std::type_identity_t<Args>...> f, const Args&... args) {
  if (L().Enabled(Level::kWarn)) {
    EmitLocated(Level::kWarn, f.loc, Sprintf<Args...>(f.format, args...));
  }
}
template <typename... Args>
void Errorf(Located<std::type_identity_t<Args>...> f, const Args&... args) {
  if (L().Enabled(Level::kError)) {
    EmitLocated(Level::kError, f.loc, Sprintf<Args...>(f.format, args...));
  }
}
template <typename... Args>
[[noreturn]] void Fatalf(Located<std::type_identity_t<Args>...> f, const Args&... args) {
  EmitLocated(Level::kFatal, f.loc, Sprintf<Args...>(f.format, args...));
  ExitAfterFatal();
}
template <typename... Args>
[[noreturn]] void Panicf(Located<std::type_identity_t<Args>...> f, const Args&... args) {
  EmitLocated(Level::kPanic, f.loc, Sprintf<Args...>(f.format, args...));
  std::abort();  // reached only when panic entries are filtered out
}

// Info(values...) and Error(values...) join their values, as the other
// wrappers format theirs; they are types so that the call site can be a
// defaulted argument after the values. The service itself writes through
// the formatting wrappers only; these complete the set of wrappers and are
// tested. Inside this namespace log::Error hides robotsync::Error, which is
// why this module spells the error type in full.
template <typename... Args>
struct Info {
  Info(const Args&... args, CallSite loc = ROBOT_SYNC_CALL_SITE) {
    if (L().Enabled(Level::kInfo)) EmitLocated(Level::kInfo, loc, Sprint(args...));
  }
};
template <typename... Args>
Info(const Args&...) -> Info<Args...>;

template <typename... Args>
struct Error {
  Error(const Args&... args, CallSite loc = ROBOT_SYNC_CALL_SITE) {
    if (L().Enabled(Level::kError)) EmitLocated(Level::kError, loc, Sprint(args...));
  }
};
template <typename... Args>
Error(const Args&...) -> Error<Args...>;

}  // namespace robotsync::log

#endif  // ROBOT_SYNC_LOG_LOG_H_
