#ifndef ROBOT_SYNC_S3_S3_CLIENT_H_
#define ROBOT_SYNC_S3_S3_CLIENT_H_

// Object-storage download over the S3 REST API with libcurl: GetObject,
// path-style addressing, AWS Signature Version 4 in region "us-east-1".

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "s3/downloader.h"

namespace robotsync::s3 {

// The object-storage settings.
struct Config {
  std::string AccessKey;
  std::string SecretKey;
  std::string Endpoint;  // with or without a scheme; without one, http://
  std::string Bucket;
  bool DisableSSL = true;
  bool Debug = false;
};

// The settings for one download: from the settings file at "path" when it
// is set, else the defaults (bucket "bucket001"; no keys, no endpoint, so
// downloads are refused until a settings file supplies them).
std::optional<Config> NewConfig(const std::string& path);
// Reads the JSON settings file. An unreadable file prints one line on
// standard output and gives none; a file that does not decode ends the
// process at panic level.
std::optional<Config> LoadConfig(const std::string& path);

// A download stops when no byte arrived for this long.
inline constexpr std::chrono::seconds kStallTimeout{60};

class S3Client {
 public:
  explicit S3Client(Config config) : config_(std::move(config)) {}
  // GetObject of "key" (in "version_id" when not empty) into "local_path".
  Error GetObjectToFile(const std::string& key, const std::string& version_id,
                        const std::string& local_path) const;
  // The request URL: endpoint, bucket, then the key percent-encoded per
  // segment, and the versionId query parameter when given.
  std::string ObjectUrl(const std::string& key, const std::string& version_id) const;

 private:
  const Config config_;
};

S3Client GetS3Client(const Config& config);

// The service's downloader: settings read afresh for every download.
class S3Downloader final : public ObjectDownloader {
 public:
  explicit S3Downloader(std::string settings_path) : settings_path_(std::move(settings_path)) {}
  Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                               const std::string& local_path) override;

 private:
  const std::string settings_path_;
};

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_S3_CLIENT_H_
