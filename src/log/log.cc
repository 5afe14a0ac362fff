/*
 * Filters log entries by level and hands each accepted one to hooks and then to a console output.
 * Logger::Log cuts the message, fires the level's hooks in the order they were added, then formats
 * and writes the console line under the logger's lock. The counter hook is added before the
 * journal hook, so both the journal's and the console's line show a count that includes their own
 * entry. The process-wide logger is created once by Init, which must run before L() or the located
 * wrappers are used. Troubles of the log itself go straight to standard error instead of through
 * the logger.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace robotsync::log {
namespace {

constexpr const char* kCodeFile = "CODE_FILE";
constexpr const char* kCodeLine = "CODE_LINE";

// Writes to standard error directly, outside the logger; never for long
// (LineWriter).
void WriteStderr(const std::string& text) { (void)LineWriter::Stderr().Write(text); }

// "through" is inclusive: 5 yields panic to debug, 6 adds trace.
std::vector<Level> AllLevels(int through) {
  std::vector<Level> levels;
  for (int i = 0; i <= through; ++i) levels.push_back(static_cast<Level>(i));
  return levels;
}

// The message as one console line: control characters (a newline from a
// cloud's error text, say) are written as escapes, so no text can forge a
// line of its own. The journal keeps the exact text in its own field.
std::string EscapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Must test the same ranges as EscapeControls, or Log would skip the escaping of a message that
// needs it.
bool HasControls(std::string_view message) {
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::once_flag g_init_once;
Logger* g_logger = nullptr;  // set once by Init, never freed

}  // namespace

const char* LevelText(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kPanic: return 0;
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarn: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug: return 7;
    case Level::kTrace: return -1;
  }
  return -1;
}

// Returns the first match, or null. The pointer leads into this entry and holds only while its
// fields stay unchanged.
const std::string* Entry::FindField(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// Registers for each level and leaves the choice to Fire, which counts info (4) and below, so
// debug and trace leave the count as it is.
std::vector<Level> LogCounterHook::Levels() const { return AllLevels(6); }

robotsync::Error LogCounterHook::Fire(const Entry& entry) {
  robotsync::MutexLock lock(mu_);
  if (static_cast<int>(entry.level) <= static_cast<int>(Level::kInfo)) ++InfoLevelCount_;
  return robotsync::Error::Ok();
}

int64_t LogCounterHook::InfoLevelCount() const {
  robotsync::MutexLock lock(mu_);
  return InfoLevelCount_;
}

// The count is read now, not stored in the entry, so the journal's and the console's line for one
// entry can differ when other threads log in between. The location appears only if both fields are
// present.
std::string CustomFormatter::Format(const Entry& entry) const {
  const int64_t count = counterHook_.InfoLevelCount();
  const std::string* file = entry.FindField(kCodeFile);
  const std::string* line = entry.FindField(kCodeLine);
  if (file != nullptr && line != nullptr) {
    return Sprintf("%d [%s] %s %v:%v\n", count, LevelText(entry.level), entry.message, *file,
                   *line);
  }
  return Sprintf("%d [%s] %s\n", count, LevelText(entry.level), entry.message);
}

JournalHook::JournalHook(const LogCounterHook& counterHook, std::string socket_path)
    : formatter_(counterHook), socket_(std::move(socket_path)) {}

// Stops at debug, so trace entries never reach Fire, where their priority of -1 would be sent as
// text.
std::vector<Level> JournalHook::Levels() const { return AllLevels(5); }

robotsync::Error JournalHook::Fire(const Entry& entry) {
  JournalFields fields;
  fields.reserve(2 + entry.fields.size());
  fields.emplace_back("PRIORITY", std::to_string(JournalPriority(entry.level)));
  // Runs before Log escapes control characters, so the journal gets the message's exact text. The
  // formatted line ends in a newline, which makes the serializer use its length-prefixed form.
  fields.emplace_back("MESSAGE", formatter_.Format(entry));
  for (const Field& f : entry.fields) fields.emplace_back(StringifyKey(f.name), f.value);
  robotsync::Error err = socket_.Send(fields);
  if (err.Is(robotsync::ErrorKind::kStalled)) {
    dropped_.fetch_add(1);
    return robotsync::Error::Ok();
  }
  return err;
}

// own_ is declared before writer_ and so is initialized first; writer_ can then refer to it. For
// standard error own_ stays null and the shared writer is used.
FdOutput::FdOutput(int fd, std::chrono::milliseconds wait)
    : own_(fd == STDERR_FILENO ? nullptr : std::make_unique<LineWriter>(fd, wait)),
      writer_(own_ ? *own_ : LineWriter::Stderr()) {}

robotsync::Error FdOutput::Write(std::string_view line) { return writer_.Write(line); }

std::string CutMessage(std::string message) {
  if (message.size() <= kLongestMessage) return message;
  // message[end] is the first byte to be dropped. If a three-byte character starts at 16383, byte
  // 16384 is a continuation byte, so end moves back to 16383 and the whole character goes. The
  // mark is added after the cut, so the result can exceed the limit slightly.
  size_t end = kLongestMessage;
  // Not inside a character: back over its continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  const size_t all = message.size();
  message.resize(end);
  message += Sprintf("... [cut: %d bytes in all]", all);
  return message;
}

Logger::Logger(const LoggerOptions& options)
    : counterHook_(std::make_shared<LogCounterHook>()), formatter_(*counterHook_) {
  output_ = options.output ? options.output : std::make_shared<FdOutput>(STDERR_FILENO);
  // First in the hook lists, so an entry is counted before the journal hook formats it.
  AddHook(counterHook_);
  if (!options.journal) return;
  if (JournalAvailable(options.journal_socket)) {
    journal_ = std::make_shared<JournalHook>(*counterHook_, options.journal_socket);
    AddHook(journal_);
  } else {
    WriteStderr("Journal not available but user requests we log to it. Ignoring\n");
  }
}

void Logger::SetOutput(std::shared_ptr<Output> output) {
  robotsync::MutexLock lock(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  robotsync::MutexLock lock(mu_);
  // Levels() runs with mu_ held, so a hook must not call back into a locking method of this logger
  // there.
  for (Level level : hook->Levels()) hooks_[static_cast<int>(level)].push_back(hook);
}

int64_t Logger::Dropped(Sink sink) const {
  if (sink == Sink::kConsole) return console_dropped_.load();
  return journal_ ? journal_->dropped() : 0;
}

void Logger::Log(Level level, std::string message, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  Entry entry{level, CutMessage(std::move(message)), std::move(fields)};

  // A copy, so that hooks run without the lock; the shared pointers keep each hook alive until it
  // has fired.
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    robotsync::MutexLock lock(mu_);
    hooks = hooks_[static_cast<int>(level)];
  }
  for (const auto& hook : hooks) {
    if (robotsync::Error err = hook->Fire(entry)) {
      WriteStderr(Sprintf("Failed to fire hook: %v\n", err));
      // A failing hook keeps later hooks from seeing this entry, but the console line is still
      // written.
      break;
    }
  }

  {
    if (HasControls(entry.message)) entry.message = EscapeControls(entry.message);
    robotsync::MutexLock lock(mu_);
    // Formatting under the lock reads the counter in writing order, so the counts on successive
    // console lines never go down.
    const std::string line = formatter_.Format(entry);
    if (robotsync::Error err = output_->Write(line)) {
      if (err.Is(robotsync::ErrorKind::kStalled)) {
        console_dropped_.fetch_add(1);
      } else {
        // Must bypass the logger: mu_ is held here, and Log would try to take it again.
        WriteStderr(Sprintf("Failed to write to log, %v\n", err));
      }
    }
  }
  // Comes last, so the hooks and the console have had the entry before the process dies.
  if (level == Level::kPanic) std::abort();
}

LogSettings ParseLogSettings(const char* stdout_var, const char* systemd_var,
                             const char* level_var) {
  // An unset variable matches nothing and gets the default. Matching is exact: "FALSE" leaves a
  // sink on, and "error" gives the info threshold.
  auto is = [](const char* v, const char* want) { return v != nullptr && std::strcmp(v, want) == 0; };
  LogSettings s;
  s.console = !is(stdout_var, "false");
  s.journal = !is(systemd_var, "false");
  if (is(level_var, "debug")) {
    s.threshold = Level::kDebug;
  } else if (is(level_var, "warn")) {
    s.threshold = Level::kWarn;
  } else if (is(level_var, "err")) {
    s.threshold = Level::kError;
  } else if (is(level_var, "critical")) {
    s.threshold = Level::kFatal;
  } else {
    s.threshold = Level::kInfo;  // "info" and anything else
  }
  return s;
}

void Init(bool journal, const std::string& journal_socket) {
  std::call_once(g_init_once, [&] {
    LoggerOptions options;
    options.journal = journal;
    options.journal_socket = journal_socket;
    g_logger = new Logger(options);
  });
}

void ConfigureFromEnvironment() {
  const LogSettings s = ParseLogSettings(std::getenv("SPDLOG_STDOUT"),
                                         std::getenv("SPDLOG_SYSTEMD"),
                                         std::getenv("SPDLOG_LEVEL"));
  // Has to precede L(), which aborts without a logger. If Init ran earlier, the journal setting
  // here has no effect, while threshold and output still apply.
  Init(s.journal);
  L().SetLevel(s.threshold);
  // Only the console goes silent; hooks, the journal's among them, keep firing.
  if (!s.console) L().SetOutput(std::make_shared<DiscardOutput>());
}

// Tests the pointer itself instead of calling L(), which would abort before Init.
int64_t DroppedEntries(Sink sink) { return g_logger == nullptr ? 0 : g_logger->Dropped(sink); }

Logger& L() {
  if (g_logger == nullptr) {
    WriteStderr("Not initialized before use. Please call Init() function first.\n");
    std::abort();
  }
  return *g_logger;
}

std::vector<Field> WithLoc(const CallSite& loc) {
  if (loc.file_name() == nullptr || *loc.file_name() == '\0') {
    WriteStderr("Can't get caller info\n");
    std::abort();
  }
  return {{kCodeFile, loc.file_name()}, {kCodeLine, std::to_string(loc.line())}};
}

void EmitLocated(Level level, const CallSite& loc, std::string message) {
  L().Log(level, std::move(message), WithLoc(loc));
}

// _Exit skips atexit handlers and static destructors, and the process ends with status 1.
void ExitAfterFatal() { std::_Exit(1); }

}  // namespace robotsync::log
