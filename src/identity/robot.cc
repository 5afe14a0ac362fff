/*
 * Finds the robot's identity file and public key and verifies one against the other.
 * SetupRobotInitConfig first waits or fails until both files exist, then checkInitConfig runs
 * ReadVerifiedIdentity and stores the identity only if the signature holds. The status separates
 * files that are missing from an identity that was rejected.
 */
#include "identity/robot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/file_util.h"
#include "identity/signature.h"
#include "log/log.h"

namespace robotsync {
namespace {

constexpr std::chrono::seconds kPollInterval{5};

}  // namespace

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error::Ok()};
  // Only ENOENT counts as absent; another failure, such as a denied permission, is an error and
  // not a reason to wait.
  if (errno == ENOENT) return {false, Error::Ok()};
  return {false, Error(log::Sprintf("stat %s: %s", path, std::strerror(errno)))};
}

Result<std::optional<RobotInitConfig>> ReadVerifiedIdentity(const IdentityPaths& paths) {
  Result<std::string> file = ReadWholeFile(paths.config, kLargestSettingsFile);
  // An unreadable identity file gives no identity and no error, unlike a failure in the steps
  // below. SetupRobotInitConfig relies on this to report it as missing, not rejected.
  if (!file.ok()) return {std::nullopt, Error::Ok()};
  Result<RobotInitConfig> config = DecodeRobotInitConfig(file.value);
  if (!config.ok()) return {std::nullopt, config.error};
  Result<std::string> key_file = ReadWholeFile(paths.pubkey, kLargestSettingsFile);
  if (!key_file.ok()) return {std::nullopt, key_file.error};
  if (Error err = VerifyRobotInitConfig(config.value, key_file.value)) return {std::nullopt, err};
  return {std::move(config.value), Error::Ok()};
}

Result<bool> checkInitConfig(std::optional<RobotInitConfig>* identity, const IdentityPaths& paths) {
  Result<std::optional<RobotInitConfig>> verified = ReadVerifiedIdentity(paths);
  // On failure the caller's identity is left as it was.
  if (!verified.value) return {false, verified.error};
  *identity = std::move(verified.value);
  return {true, Error::Ok()};
}

Result<IdentityStatus> SetupRobotInitConfig(bool wait, std::optional<RobotInitConfig>* identity,
                                            Clock& clock, const IdentityPaths& paths) {
  const auto missing = [](Error why) -> Result<IdentityStatus> {
    return {IdentityStatus::kMissing, std::move(why)};
  };
  // Each wait starts over with the first file, so both are found in the same round before the loop
  // ends. A stat error returns at once, even when waiting.
  while (true) {
    Result<bool> config_exists = PathExists(paths.config);
    if (!config_exists.ok()) return missing(config_exists.error);
    if (!config_exists.value) {
      if (!wait) return missing(Error("config file is not exist"));
      log::Errorf("[SetupRobotInitConfig] robot init config is not exist");
      clock.SleepFor(kPollInterval);
      continue;
    }
    Result<bool> key_exists = PathExists(paths.pubkey);
    if (!key_exists.ok()) return missing(key_exists.error);
    if (!key_exists.value) {
      if (!wait) return missing(Error("pub key file is not exist"));
      log::Errorf("[SetupRobotInitConfig] robot config pub key is not exist");
      clock.SleepFor(kPollInterval);
      continue;
    }
    break;
  }
  Result<bool> check = checkInitConfig(identity, paths);
  // The error must be tested first, since a rejected identity also carries the value false.
  if (check.error) return {IdentityStatus::kRejected, check.error};
  if (check.value) return {IdentityStatus::kVerified, Error::Ok()};
  log::Errorf("[SetupRobotInitConfig] invalid init config");
  return missing(Error("check init config fail"));
}

}  // namespace robotsync
