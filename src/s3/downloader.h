#ifndef ROBOT_SYNC_S3_DOWNLOADER_H_
#define ROBOT_SYNC_S3_DOWNLOADER_H_

#include <string>

#include "common/error.h"

namespace robotsync {

// Fetches one object into one local file. Abstract so that the work-map
// pull can be tested without object storage.
class ObjectDownloader {
 public:
  virtual ~ObjectDownloader() = default;
  // A missing object gives an error of kind kNotFound whose text contains
  // "NoSuchKey"; an empty key, bucket or endpoint one of kind
  // kInvalidParameter containing "InvalidParameter", before anything is
  // sent; a local file that cannot be created or written one of kind
  // kLocalIo. No error: the whole object is at "local_path".
  virtual Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                                       const std::string& local_path) = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_S3_DOWNLOADER_H_
