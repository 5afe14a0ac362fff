#ifndef ROBOT_SYNC_COMMON_CREDENTIALS_H_
#define ROBOT_SYNC_COMMON_CREDENTIALS_H_

// Secrets that systemd hands the service as credentials (LoadCredential=,
// or LoadCredentialEncrypted= with a secret that systemd-creds encrypted,
// perhaps bound to the robot's TPM): one file each in the directory that
// $CREDENTIALS_DIRECTORY names. Read once at start-up. Where one is given it
// takes the place of the settings files' own value. A value is never
// logged or written anywhere; errors name the credential, never its text.

#include <optional>
#include <string>

#include "common/error.h"

namespace robotsync {

inline constexpr const char* kDbPasswordCredential = "db-password";
inline constexpr const char* kS3AccessKeyCredential = "s3-access-key";
inline constexpr const char* kS3SecretKeyCredential = "s3-secret-key";
// A credential is at most this long.
inline constexpr int64_t kLargestCredential = 64 << 10;

struct Credentials {
  std::optional<std::string> db_password;
  std::optional<std::string> s3_access_key;
  std::optional<std::string> s3_secret_key;
};

// The credentials in "directory" (empty: none): a file's content without
// one trailing newline. A credential that is missing is absent; one that
// cannot be read, is no regular file, is longer than kLargestCredential
// or holds a control character is an error of kind kBadSettings.
Result<Credentials> ReadCredentials(const std::string& directory);

// The directory that $CREDENTIALS_DIRECTORY names; empty when unset.
std::string CredentialsDirectory();

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_CREDENTIALS_H_
