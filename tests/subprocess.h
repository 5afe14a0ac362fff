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
};

// Runs argv[0] with the arguments and waits for it to end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_SUBPROCESS_H_
