#ifndef ROBOT_SYNC_S3_S3_CLIENT_H_
#define ROBOT_SYNC_S3_S3_CLIENT_H_

// Object-storage download over the S3 REST API with libcurl: GetObject,
// path-style addressing, AWS Signature Version 4 in region "us-east-1".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "s3/downloader.h"

namespace robotsync::s3 {

// The object-storage settings.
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
  // one that takes longer in all, fails its download.
  int64_t MaxObjectSize = int64_t{256} << 20;
  std::chrono::seconds DownloadTimeout{600};
  // A download stops when no byte arrived for this long. Not read from the
  // settings file.
  std::chrono::seconds StallTimeout{60};
  // From "CheckMD5": a body whose ETag is a plain MD5 (an object stored in
  // one part, without KMS or customer keys) must have that MD5, or the
  // download fails.
  bool CheckMD5 = true;
};

// The settings for one download: from the settings file at "path" when it
// is set, else the defaults (bucket "bucket001"; no keys, no endpoint, so
// downloads are refused until a settings file supplies them).
Result<Settings> NewConfig(const std::string& path);
// Reads the JSON settings file. The error names the file and where in it
// the fault lies, never the file's content (it holds the secret key); when
// the file was read but is malformed, it is of kind kBadSettings and starts
// with kUndecodableSettings.
inline constexpr const char* kUndecodableSettings = "decode config file failed";
Result<Settings> LoadSettings(const std::string& path);
// The same for the text of the file; "path" names it in errors.
Result<Settings> ParseSettings(std::string_view text, const std::string& path);

// The text of the first <tag>…</tag> in an XML error body; empty when
// there is none.
std::string XmlElement(std::string_view body, std::string_view tag);

class S3Client {
 public:
  explicit S3Client(Settings settings) : settings_(std::move(settings)) {}
  // GetObject of "key" (in "version_id" when not empty) into "local_path",
  // which is created afresh (a file or link there is replaced, never
  // followed). A file that cannot be created fails the download
  // (ErrorKind::kLocalIo, with the path and the system's reason). A key that is
  // empty or has an empty, "." or ".." segment is refused (kInvalidParameter,
  // "InvalidParameter") before anything is sent. With
  // fetch.if_none_match the request is conditional: a 304 answer leaves
  // "local_path" alone and sets fetch.not_modified.
  Error GetObjectToFile(const std::string& key, const std::string& version_id,
                        const std::string& local_path, ObjectFetch& fetch) const;
  Error GetObjectToFile(const std::string& key, const std::string& version_id,
                        const std::string& local_path) const {
    ObjectFetch plain;
    return GetObjectToFile(key, version_id, local_path, plain);
  }
  // The request URL: endpoint, bucket, then the key percent-encoded per
  // segment, and the versionId query parameter when given.
  std::string ObjectUrl(const std::string& key, const std::string& version_id) const;

 private:
  const Settings settings_;
};

S3Client GetS3Client(const Settings& settings);

// The service's downloader: settings read afresh for every download.
class S3Downloader final : public ObjectDownloader {
 public:
  explicit S3Downloader(std::string settings_path) : settings_path_(std::move(settings_path)) {}
  Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                               const std::string& local_path, ObjectFetch& fetch) override;

 private:
  const std::string settings_path_;
};

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_S3_CLIENT_H_
