#ifndef ROBOT_SYNC_IDENTITY_IDENTITY_FILE_H_
#define ROBOT_SYNC_IDENTITY_IDENTITY_FILE_H_

// The identity file's content: a JSON object with the robot's ID, its MAC
// address and a signature over both.

#include <string>

#include "cloud/robot_api_server.pb.h"
#include "common/error.h"

namespace robotsync {

using RobotInitConfig = robot_api_server::GenRobotInitConfigResp;

// Decodes the identity JSON: keys matched exactly, else ignoring case;
// unknown keys ignored; null or missing leaves a field empty; "Auth" is
// standard Base64 with padding (line breaks ignored).
Result<RobotInitConfig> DecodeRobotInitConfig(const std::string& json);

}  // namespace robotsync

#endif  // ROBOT_SYNC_IDENTITY_IDENTITY_FILE_H_
