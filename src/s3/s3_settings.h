#ifndef ROBOT_SYNC_S3_S3_SETTINGS_H_
#define ROBOT_SYNC_S3_S3_SETTINGS_H_

// The object-storage settings, read from their JSON file for every
// download, so that an edit takes effect without a restart.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "link/bandwidth.h"

namespace robotsync::s3 {

struct Settings {
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;  // with or without a scheme; without one, see DisableSSL
  std::string Bucket;
  // Always true once made: an endpoint without a scheme is reached over
  // plain HTTP. The file's "DisableSSL" and "Debug" are checked but change
  // nothing.
  bool DisableSSL = true;
  // Bounds of one download, from "MaxObjectSize" (bytes) and
  // "DownloadTimeout" (seconds) of the settings file: a larger object, or
  // one that takes longer in all (every attempt of it together), fails its
  // download.
  int64_t MaxObjectSize = int64_t{256} << 20;
  std::chrono::seconds DownloadTimeout{600};
  // A download stops when no byte arrived for this long. Not read from the
  // settings file.
  std::chrono::seconds StallTimeout{60};
  // From "CheckMD5": a body whose ETag is a plain MD5 (an object stored in
  // one part, without KMS or customer keys) must have that MD5, or the
  // download fails.
  bool CheckMD5 = true;
  // From "MaxBytesPerSecond": the fastest a body may arrive, averaged by
  // libcurl, for metered links; 0 is no cap.
  int64_t MaxBytesPerSecond = 0;
  // From "BandwidthSchedule": the cap by the robot's local time (see
  // bandwidth.h); where it and MaxBytesPerSecond both cap, the lower holds.
  robotsync::BandwidthSchedule BandwidthSchedule;
};

// Reads the JSON settings file. The error names the file and where in it
// the fault lies, never the file's content (it holds the secret key); when
// the file was read but is malformed, it is of kind kBadSettings and starts
// with kUndecodableSettings.
inline constexpr const char* kUndecodableSettings = "decode config file failed";
Result<Settings> LoadSettings(const std::string& path);
// The same for the text of the file; "path" names it in errors.
Result<Settings> ParseSettings(std::string_view text, const std::string& path);

// The settings for one download: from the settings file at "path" when it
// is set, else the defaults (bucket "bucket001"; no keys, no endpoint, so
// downloads are refused until a settings file supplies them).
Result<Settings> NewConfig(const std::string& path);

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_S3_SETTINGS_H_
