#ifndef ROBOT_SYNC_IDENTITY_ROBOT_H_
#define ROBOT_SYNC_IDENTITY_ROBOT_H_

// The robot's identity: a JSON file holding its ID, MAC address and an RSA
// signature over "<Mac>@<RobotId>", checked against a public key at start-up.

#include <string>

#include "cloud/robot_api_server.pb.h"
#include "common/clock.h"
#include "common/error.h"

namespace robotsync {

using RobotInitConfig = robot_api_server::GenRobotInitConfigResp;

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

// Decodes the identity JSON: keys matched exactly, else ignoring case;
// unknown keys ignored; null or missing leaves a field empty; "Auth" is
// standard Base64 with padding.
Result<RobotInitConfig> DecodeRobotInitConfig(const std::string& json);

struct CheckResult {
  bool valid = false;
  Error error;
};
// Checks the signature in "config" against the RSA public key in
// "public_key_pem" (PKCS#1 in a PEM block of any label).
Error VerifyRobotInitConfig(const RobotInitConfig& config, const std::string& public_key_pem);

// Reads, decodes and verifies the two files; on success sets the identity.
CheckResult checkInitConfig(const IdentityPaths& paths = {});

// Waits for both files (polling every 5 seconds while "wait" is set, else
// failing at once), then checks them. A file that is present but fails its
// check ends the process at panic level.
Error SetupRobotInitConfig(bool wait, Clock& clock = SystemClock::Get(),
                           const IdentityPaths& paths = {});

}  // namespace robotsync

#endif  // ROBOT_SYNC_IDENTITY_ROBOT_H_
