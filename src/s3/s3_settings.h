#ifndef ROBOT_SYNC_S3_S3_SETTINGS_H_
#define ROBOT_SYNC_S3_S3_SETTINGS_H_

// The object-storage settings, read from their JSON file whenever it has
// changed, so that an edit takes effect at the next download without a
// restart.

#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/credentials.h"
#include "common/error.h"
#include "common/mutex.h"
#include "link/bandwidth.h"

namespace robotsync::s3 {

// The longest DownloadTimeout a settings file may give: a 256 MiB image
// under a cap of 1 KiB/s still fits.
inline constexpr std::chrono::seconds kLongestDownloadTimeout{7 * 24 * 3600};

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
  std::chrono::seconds DownloadTimeout{600};  // at most kLongestDownloadTimeout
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

// Every key the settings file may hold, as the documentation lists them.
inline constexpr const char* kSettingsKeys[] = {
    "AccessKey",  "SecretKey",        "Endpoint",          "Bucket",     "MaxObjectSize",
    "DownloadTimeout", "CheckMD5",    "MaxBytesPerSecond", "BandwidthSchedule", "DisableSSL",
    "Debug"};

// Reads the JSON settings file. The error names the file and where in it
// the fault lies, never the file's content (it holds the secret key); when
// the file was read but is malformed, it is of kind kBadSettings and starts
// with kUndecodableSettings; when what is at the path is no regular file or
// too large (ReadWholeFile), it is of kind kBadSettings too.
inline constexpr const char* kUndecodableSettings = "decode config file failed";
Result<Settings> LoadSettings(const std::string& path);
// The same for the text of the file; "path" names it in errors.
Result<Settings> ParseSettings(std::string_view text, const std::string& path);

// The object-storage keys that systemd handed over as credentials, in
// place of the file's.
void UseCredentials(const Credentials& credentials, Settings* settings);

// The members of "settings" that still hold the sample's placeholders (see
// IsPlaceholderAddress): "Endpoint", "AccessKey", "SecretKey".
std::vector<std::string> Placeholders(const Settings& settings);

// The settings for one download: from the settings file at "path" when it
// is set, else the defaults (bucket "bucket001"; no keys, no endpoint, so
// downloads are refused until a settings file supplies them).
Result<Settings> NewConfig(const std::string& path);

// The settings file at one path, read again only when it changed: before
// each use the file's identity (device, inode, size, modification and
// change times, which any write or rename moves) is looked at, without
// opening it. A file that cannot be used (malformed, a FIFO or device in
// its place, too large) is refused once and costs its error each time
// after, without being read again, until it changes. An empty path gives
// the defaults, as NewConfig does. Thread-safe.
class SettingsFile {
 public:
  using Reader = Result<Settings> (*)(const std::string& path);
  // "read" reads the file; a test may count its calls.
  explicit SettingsFile(std::string path, Reader read = NewConfig)
      : path_(std::move(path)), read_file_(read) {}
  // NewConfig(path) for the file as it is now.
  Result<Settings> Current() EXCLUDES(mu_);

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  const std::string path_;
  const Reader read_file_;
  Mutex mu_;
  std::optional<Identity> read_ GUARDED_BY(mu_);  // of the file last read
  Result<Settings> last_ GUARDED_BY(mu_);
};

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_S3_SETTINGS_H_
