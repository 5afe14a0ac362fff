#ifndef ROBOT_SYNC_S3_BODY_SINK_H_
#define ROBOT_SYNC_S3_BODY_SINK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync::s3 {

// What the answer that carries an object says about its body.
struct BodyHead {
  // Where the body starts in the object: 0 for a whole object, the first
  // byte of a part (206) that goes on from what the sink holds.
  int64_t first_byte = 0;
  // The whole object's size; -1 when the answer does not tell.
  int64_t object_size = -1;
  // The object's ETag when it is fit to send back (see IsSendableEtag),
  // else empty.
  std::string etag;
  // The MD5 (lower-case hex) the whole object must have: its ETag is a
  // plain MD5 and the check is on. Empty when nothing can be checked.
  std::string md5;
};

// Where a download writes an object's body: a map image's temporary file.
//
// One download may take several attempts. Before each, the download asks
// what the sink holds and requests only the rest, on condition that the
// object is still the one those bytes are of. For the answer that carries
// the object it calls Begin once, then Write for each piece of the body;
// when the transfer ends, Complete if the body arrived whole, Keep if it
// stopped short, or Drop when what is held cannot be continued.
//
// REQUIRES: one download at a time; the sink is the download's alone.
class BodySink {
 public:
  // The object's first "bytes" bytes, from the object with "etag".
  struct Held {
    int64_t bytes = 0;  // 0: nothing held, fetch the object whole
    std::string etag;
    int64_t object_size = -1;  // -1 when not known
    // The bytes were kept by an earlier pull (or process): they may only be
    // continued by an answer whose "md5" can check the whole file at the
    // end.
    bool needs_md5 = false;
  };

  virtual ~BodySink() = default;
  virtual Held held() const = 0;
  // "head.first_byte" is 0 (start afresh, forgetting what is held) or
  // held().bytes (go on from there). An error stops the transfer and fails
  // the download.
  virtual Error Begin(const BodyHead& head) = 0;
  virtual Error Write(std::string_view bytes) = 0;
  // The body arrived whole: checks it against "head.md5" when one was given.
  virtual Error Complete() = 0;
  // The body stopped short: what arrived is made to last (flushed, its
  // state recorded) for a later attempt, when it can be continued at all.
  virtual void Keep() = 0;
  // What is held can not be continued: the next attempt fetches whole.
  virtual void Drop() = 0;
};

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_BODY_SINK_H_
