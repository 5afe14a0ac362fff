#ifndef ROBOT_SYNC_S3_DOWNLOADER_H_
#define ROBOT_SYNC_S3_DOWNLOADER_H_

#include <cstdint>
#include <string>

#include "common/error.h"
#include "s3/body_sink.h"

namespace robotsync {

// One download's condition, and what it learnt of the object.
struct ObjectFetch {
  // In: the ETag (as the server sent it, quoted) of the copy already in
  // place; when set, an object that still has it is not sent again.
  std::string if_none_match;
  // Out: the server answered 304 Not Modified; nothing was written.
  bool not_modified = false;
  // Out: the ETag the server sent with the object; empty when it sent none
  // or one that is not fit to send back (see IsSendableEtag).
  std::string etag;
  // Out: the body bytes received, over every attempt, whole or not.
  int64_t body_bytes = 0;
  // Out: the requests sent.
  int attempts = 0;
  // Out: the body could not be read to its end or written, after it began.
  bool body_failed = false;
};

// Fetches one object into a sink. Abstract so that the work-map pull can be
// tested without object storage.
class ObjectDownloader {
 public:
  virtual ~ObjectDownloader() = default;
  // A missing object gives an error of kind kNotFound whose text contains
  // "NoSuchKey"; an empty key, bucket or endpoint one of kind
  // kInvalidParameter containing "InvalidParameter", before anything is
  // sent; a sink that cannot be written the sink's error. No error: the
  // whole object went into "sink" and passed its Complete, or, with
  // fetch.not_modified, the copy in place is still the object.
  virtual Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                                       s3::BodySink& sink, ObjectFetch& fetch) = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_S3_DOWNLOADER_H_
