#ifndef ROBOT_SYNC_IDENTITY_SIGNATURE_H_
#define ROBOT_SYNC_IDENTITY_SIGNATURE_H_

#include <string>

#include "common/error.h"
#include "identity/identity_file.h"

namespace robotsync {

// Checks the identity's signature (RSA PKCS#1 v1.5 over the MD5 of
// "<Mac>@<RobotId>") against the RSA public key in "public_key_pem": PKCS#1
// in a PEM block of any label.
Error VerifyRobotInitConfig(const RobotInitConfig& config, const std::string& public_key_pem);

}  // namespace robotsync

#endif  // ROBOT_SYNC_IDENTITY_SIGNATURE_H_
