/*
 * Runs programs for the tests and captures their output, either to the end in one call or beside
 * the test. Both ways build the argument and environment arrays, fork, and let ExecChild put the
 * pipes in place before execve. RunProcess drains both pipes on the calling thread and then reaps
 * the child; BackgroundProcess gives each pipe a reader thread that fills out_ or err_ under mu_
 * and wakes WaitForLine. InMountNamespace starts nothing itself: it builds a command line for
 * either runner.
 */
#include "subprocess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace robotsync::testing {

namespace {

// The child's environment: ours, or a bare PATH; either way the sanitizer
// options of the test run, then the options' own variables.
std::vector<std::string> Environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    // Without inherit_env, ASAN_OPTIONS still passes because its name ends in SAN_OPTIONS, while
    // HOME is dropped.
    if (options.inherit_env || name.ends_with("SAN_OPTIONS")) env.emplace_back(var);
  }
  if (!options.inherit_env) {
    env.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// The array execve needs: pointers into the strings themselves, ended by a null pointer. It owns
// nothing, so the strings must outlive it unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child after fork: standard output and error to "out" and "err",
// standard input and the directory as "options" say, then the program.
[[noreturn]] void ExecChild(const ProcessOptions& options, int out, int err,
                            std::vector<char*>& argp, std::vector<char*>& envp) {
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  // Opened before chdir, so a relative stdin_file counts from the parent's directory, while a
  // relative argv[0] counts from cwd. Exit code 126 marks a failed setup, 127 a failed execve;
  // _exit leaves the parent's copied stream buffers unflushed.
  if (!options.stdin_file.empty()) {
    const int in = ::open(options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  ::execve(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");

  // Built before the fork: another thread could hold the allocator's lock at that moment, and a
  // child that then allocated would hang.
  std::vector<std::string> env_strings = Environment(options);
  auto envp = Pointers(env_strings);
  std::vector<std::string> args = argv;
  auto argp = Pointers(args);

  if (options.stdout_unread) {
    // Closed before the fork, so a write to standard output finds no reader.
    ::close(out[0]);
    out[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);
    ExecChild(options, out[1], err[1], argp, envp);
  }
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // poll skips a negative descriptor, so with stdout_unread only standard error is counted and
  // result.out stays empty.
  int open = out[0] >= 0 ? 2 : 1;
  // Both pipes are drained together; reading one to its end first could leave the child blocked on
  // the other once that is full.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGKILL gives exited false, exit_code still -1 and signal 9.
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

namespace {

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  int out[2], err[2];
  // Close-on-exec drops the child's spare read ends at execve and keeps these pipes out of
  // programs started later, whose copy of a write end would hold back end of file. The copies dup2
  // makes lack the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> env_strings = Environment(options);
  std::vector<std::string> args = argv;
  auto envp = Pointers(env_strings);
  auto argp = Pointers(args);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) ExecChild(options, out[1], err[1], argp, envp);
  ::close(out[1]);
  ::close(err[1]);
  // Started after the fork and after the parent's write ends are closed, so the child's exit can
  // bring end of file. The descriptor is captured by value because the array ends with the
  // constructor.
  out_reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd, &out_, false); });
  err_reader_ = std::thread([this, fd = err[0]] { ReadLoop(fd, &err_, true); });
}

// The kill comes first: the readers return only at end of file or on a read error, and must be
// joined before the members they use go away.
BackgroundProcess::~BackgroundProcess() {
  Kill(SIGKILL);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Moves whole lines to the sink and holds an unfinished one in "partial" until its newline or the
// end of the stream. The lock is taken after read returns, so a silent program does not block the
// other methods.
void BackgroundProcess::ReadLoop(int fd, std::string* sink, bool filter) {
  std::string partial;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::lock_guard lock(mu_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl + 1);
      partial.erase(0, nl + 1);
      const bool keep = !filter || ++err_lines_ <= 2000 ||
                        line.find("] ") == std::string::npos ||
                        line.find("[INFO]") == std::string::npos;
      if (keep) sink->append(line);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  sink->append(partial);
  cv_.notify_all();
  ::close(fd);
}

std::string BackgroundProcess::WaitForLine(const std::string& needle, int seconds) {
  std::unique_lock lock(mu_);
  std::string found;
  // Searches all text kept so far, standard output first, so a line that came before the call also
  // matches, and a repeated call finds the same line again.
  auto find = [&] {
    for (const std::string* s : {&out_, &err_}) {
      const size_t at = s->find(needle);
      if (at == std::string::npos) continue;
      const size_t start = s->rfind('\n', at);
      const size_t end = s->find('\n', at);
      // With no newline before the match, start is npos and start + 1 wraps to 0: in "ab\ncd" the
      // needle "b" gives length 2 - 0 and the line "ab".
      found = s->substr(start == std::string::npos ? 0 : start + 1,
                        end == std::string::npos ? std::string::npos : end - (start + 1));
      return true;
    }
    return false;
  };
  cv_.wait_for(lock, std::chrono::seconds(seconds), find);
  return found;
}

std::string BackgroundProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string BackgroundProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

bool BackgroundProcess::Running() {
  // waitpid with WNOHANG gives 0 while the child runs. Once it is reaped its pid may be reused, so
  // reaped_ stops later calls from using it.
  if (reaped_ || pid_ <= 0) return false;
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
  reaped_ = true;
  return false;
}

int BackgroundProcess::Kill(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
  return Wait();
}

// Gives the raw status, to be read with WIFEXITED and its kin, and the stored one on later calls.
// It does not join the readers, so the last output may arrive after it returns.
int BackgroundProcess::Wait() {
  if (!reaped_ && pid_ > 0) {
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return status_;
}

std::vector<std::string> InMountNamespace(const std::vector<Mount>& mounts,
                                          const std::vector<std::string>& argv) {
  std::string script = "set -e\n";
  bool opt = false;
  for (const Mount& m : mounts) opt = opt || m.target.rfind("/opt/", 0) == 0;
  // Mounted once and before the binds, since a later tmpfs would cover them.
  if (opt) script += "mount -t tmpfs tmpfs /opt\n";
  for (const Mount& m : mounts) {
    const std::string target = ShellQuote(m.target);
    if (m.target.rfind("/opt/", 0) == 0) {
      script += "mkdir -p \"$(dirname " + target + ")\"\n";
      // A bind mount needs an existing target, and the fresh tmpfs has none. Targets outside /opt
      // must exist already.
      script += "touch " + target + "\n";
    }
    script += "mount --bind " + ShellQuote(m.source) + " " + target + "\n";
  }
  script += "exec \"$@\"\n";
  // The word "sh" becomes $0, so "$@" is exactly argv. unshare and the shell both exec in place,
  // so the caller's pid ends up as the program's own and signals reach it.
  std::vector<std::string> out = {"/usr/bin/unshare", "-m", "--propagation", "private", "--",
                                  "/bin/sh", "-c", script, "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace robotsync::testing
