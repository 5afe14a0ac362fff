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

// Whether "path" exists: not found is false without an error; any other
// failure to look (permission denied on a parent, ...) is an error.
Result<bool> PathExists(const std::string& path);

// Reads, decodes and verifies the two files. No identity, and no error,
// when the identity file cannot be read.
Result<std::optional<RobotInitConfig>> ReadVerifiedIdentity(const IdentityPaths& paths);

// ReadVerifiedIdentity; on success sets "*identity". The value tells
// whether it was set.
Result<bool> checkInitConfig(std::optional<RobotInitConfig>* identity,
                             const IdentityPaths& paths = {});

enum class IdentityStatus {
  kVerified,  // the identity is set
  kMissing,   // a file is missing or cannot be read; the service runs without
  kRejected,  // both are present but fail their check: start-up cannot go on
};

// Waits for both files (polling every 5 seconds while "wait" is set, else
// failing at once), then checks them; a verified identity goes to
// "*identity". The error says why there is none.
Result<IdentityStatus> SetupRobotInitConfig(bool wait, std::optional<RobotInitConfig>* identity,
                                            Clock& clock,
                                            const IdentityPaths& paths = {});

}  // namespace robotsync

#endif  // ROBOT_SYNC_IDENTITY_ROBOT_H_
