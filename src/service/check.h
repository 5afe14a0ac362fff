#ifndef ROBOT_SYNC_SERVICE_CHECK_H_
#define ROBOT_SYNC_SERVICE_CHECK_H_

#include <string>

namespace robotsync {

// "robot-syncd -check": runs the start-up checks once, printing one line per
// check on standard output ("<check>: ok" or "<check>: <reason>"), and
// returns the exit status: 0 only when every check passed. Writes nothing
// to the database or the map directory.
int RunChecks(const std::string& config_path);

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_CHECK_H_
