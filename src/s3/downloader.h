#ifndef ROBOT_SYNC_S3_DOWNLOADER_H_
#define ROBOT_SYNC_S3_DOWNLOADER_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace robotsync {

// One download's condition, and what it learnt of the object.
struct ObjectFetch {
  // In: the ETag (as the server sent it, quoted) of the copy already held;
  // when set, an object that still has it is not sent again.
  std::string if_none_match;
  // Out: the server answered 304 Not Modified; nothing was written.
  bool not_modified = false;
  // Out: the ETag the server sent with the object; empty when it sent none
  // or one that is not fit to send back (see IsSendableEtag).
  std::string etag;
  // Out: the bytes of the object's body received, whole or not.
  int64_t body_bytes = 0;
};

// Fetches one object into one local file. Abstract so that the work-map
// pull can be tested without object storage.
class ObjectDownloader {
 public:
  virtual ~ObjectDownloader() = default;
  // A missing object gives an error of kind kNotFound whose text contains
  // "NoSuchKey"; an empty key, bucket or endpoint one of kind
  // kInvalidParameter containing "InvalidParameter", before anything is
  // sent; a local file that cannot be created or written one of kind
  // kLocalIo. No error: the whole object is at "local_path", or, with
  // fetch.not_modified, the held copy is still the object.
  virtual Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                                       const std::string& local_path, ObjectFetch& fetch) = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_S3_DOWNLOADER_H_
