#ifndef ROBOT_SYNC_IDENTITY_ROBOT_H_
#define ROBOT_SYNC_IDENTITY_ROBOT_H_

// The robot's identity: a JSON file holding its ID, MAC address and an RSA
// signature over "<Mac>@<RobotId>", checked against a public key at start-up.

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "identity/identity_file.h"

namespace robotsync {

struct IdentityPaths {
  std::string config = "/opt/brimcoil/data/resource/robot/conf";
  std::string pubkey = "/opt/system-brimcoil/brimcoil-rootfs-base/pubkey";
};

// The verified identity, or null. Set at most once, during start-up before
// other threads exist; read-only afterwards.
const RobotInitConfig* robotInitConfig();
// The verified robot ID, or empty without an identity.
std::string LocalRobotId();
// Forgets the identity, so that each test case starts without one.
void ResetIdentityForTesting();

// Whether "path" exists: not found is false without an error; any other
// failure to look (permission denied on a parent, ...) is an error.
Result<bool> PathExists(const std::string& path);

// Reads, decodes and verifies the two files. No identity, and no error,
// when the identity file cannot be read.
Result<std::optional<RobotInitConfig>> ReadVerifiedIdentity(const IdentityPaths& paths);

// ReadVerifiedIdentity; on success sets the identity. The value tells
// whether it was set.
Result<bool> checkInitConfig(const IdentityPaths& paths = {});

enum class IdentityStatus {
  kVerified,  // the identity is set
  kMissing,   // a file is missing or cannot be read; the service runs without
  kRejected,  // both are present but fail their check: start-up cannot go on
};

// Waits for both files (polling every 5 seconds while "wait" is set, else
// failing at once), then checks them. The error says why there is no
// identity.
Result<IdentityStatus> SetupRobotInitConfig(bool wait, Clock& clock = SystemClock::Get(),
                                            const IdentityPaths& paths = {});

}  // namespace robotsync

#endif  // ROBOT_SYNC_IDENTITY_ROBOT_H_
