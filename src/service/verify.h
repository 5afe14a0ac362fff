#ifndef ROBOT_SYNC_SERVICE_VERIFY_H_
#define ROBOT_SYNC_SERVICE_VERIFY_H_

#include <string>

namespace robotsync {

// robot-syncd -verify: a read-only audit of this robot against the cloud,
// run next to the running service with its configuration. It lists every
// resource type in full, keeps this robot's records as a pull does, and
// compares each with the rows the upsert would have left, and each live
// map's images with their objects (the file's MD5 with the object's ETag,
// learnt from a one-byte GetObject). It writes nothing: no row, file,
// attribute, metric or journal entry.
//
// Prints one line per difference, then a summary per type. Returns 0 when
// the robot is in sync, 1 when anything differs, 2 when it could not check
// (the line says what failed).
int RunVerify(const std::string& config_path);

}  // namespace robotsync

#endif  // ROBOT_SYNC_SERVICE_VERIFY_H_
