#ifndef ROBOT_SYNC_TESTS_SUBPROCESS_H_
#define ROBOT_SYNC_TESTS_SUBPROCESS_H_

// Test only: runs a program and collects what it wrote.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace robotsync::testing {

struct ProcessResult {
  bool exited = false;  // false: killed by a signal
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                           // inherited when empty
  std::map<std::string, std::string> env;    // added to a minimal environment
  bool inherit_env = false;
  bool stdout_unread = false;  // RunProcess: standard output is a pipe no one reads
  std::string stdin_file;      // standard input read from this file
};

// Runs argv[0] with the arguments and waits for it to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace robotsync::testing



#include <condition_variable>
#include <mutex>
#include <thread>

namespace robotsync::testing {

// A program running beside the test. Its standard output and error are read
// line by line; of its standard error the test keeps the first 2000 lines
// and every later warning, error, fatal or panic line, so that a chatty
// program cannot fill the disk. Killed when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to "seconds" for a line of standard output or error containing
  // "needle"; returns that line, or empty on time-out.
  std::string WaitForLine(const std::string& needle, int seconds = 20);
  std::string Stdout();
  std::string Stderr();
  // Whether it has not ended. One that ended is reaped here: an ended
  // child that nobody waited for would still answer kill(pid, 0).
  bool Running();
  // Sends "sig" and waits for the end; returns the wait status.
  int Kill(int sig = 15);
  // Waits for the end; returns the wait status.
  int Wait();

 private:
  void ReadLoop(int fd, std::string* sink, bool filter);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
  size_t err_lines_ = 0;
  std::thread out_reader_;
  std::thread err_reader_;
};

// argv run in a private mount namespace in which each source file is bound
// over its target path; targets under /opt get an empty tmpfs at /opt first.
struct Mount {
  std::string source;
  std::string target;
};
std::vector<std::string> InMountNamespace(const std::vector<Mount>& mounts,
                                          const std::vector<std::string>& argv);

}  // namespace robotsync::testing
#endif  // ROBOT_SYNC_TESTS_SUBPROCESS_H_
