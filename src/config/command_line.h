#ifndef ROBOT_SYNC_CONFIG_COMMAND_LINE_H_
#define ROBOT_SYNC_CONFIG_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace robotsync {

inline constexpr const char* kDefaultConfigPath = "./config/client.conf";

// The outcome of reading the command line. Options take one or two dashes;
// a value follows as the next argument or after "=". Parsing stops at the
// first argument that is not an option, or after a lone "--".
struct CommandLine {
  enum class Status { kOk, kHelp, kVersion, kError };
  Status status = Status::kOk;
  std::string config_path = kDefaultConfigPath;
  bool check = false;   // -check: run the start-up checks once and exit
  bool verify = false;  // -verify: compare the robot with the cloud and exit
  bool version = false;  // -version: print the version and exit (status kVersion)
  // For kHelp: the usage text. For kError: the error line and the usage text.
  // Both belong on standard error. kVersion: the caller prints the version.
  std::string message;
  int exit_code() const { return status == Status::kError ? 2 : 0; }
};

// "args" excludes the program name.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace robotsync

#endif  // ROBOT_SYNC_CONFIG_COMMAND_LINE_H_
