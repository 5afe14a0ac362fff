#ifndef ROBOT_SYNC_SERVICE_START_H_
#define ROBOT_SYNC_SERVICE_START_H_

namespace robotsync {

// The service's start sequence: log set-up, command line, configuration,
// then the subsystems in order. Returns the process exit status when it
// returns at all.
int RunService(int argc, char** argv);

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_START_H_
