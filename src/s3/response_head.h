#ifndef ROBOT_SYNC_S3_RESPONSE_HEAD_H_
#define ROBOT_SYNC_S3_RESPONSE_HEAD_H_

// The head of an object store's answer to a GetObject, read one header line
// at a time as libcurl hands the lines over. Every value is the server's (or
// a proxy's) text and is taken as it comes: whoever uses one checks it for
// that use (see etag.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync::s3 {

struct ResponseHead {
  long status = 0;  // 0 until a status line was read
  std::string etag;
  // Encrypted with KMS or a customer key: the ETag is no MD5 of the body.
  bool opaque_etag = false;
  int64_t content_length = -1;  // -1: not sent, or not a number
  // Of "Content-Range: bytes FIRST-LAST/SIZE"; -1 when not sent or not of
  // that form, and SIZE also when the server wrote "*".
  int64_t range_first = -1;
  int64_t range_last = -1;
  int64_t range_size = -1;
  // A busy store's request to wait, as it wrote it: "Retry-After" (seconds
  // or an HTTP date) and "x-amz-retry-after" (milliseconds); empty when not
  // sent. See StorePushback.
  std::optional<std::string> retry_after;
  std::optional<std::string> amz_retry_after;
  bool ended = false;  // the blank line after the headers was read

  // Takes one line, with or without its line end. A status line begins a
  // new head, so a redirect's or a proxy's answer before the object's own
  // leaves nothing behind.
  void Add(std::string_view line);
};

// What a busy store asked for with a refusal ("head", with the S3 error
// code "code" of its body): a 429, or a 503 with "SlowDown" or a time to
// wait. The longer of Retry-After and x-amz-retry-after, each read as
// common/pushback.h reads every server's named delay; a Retry-After date
// counts from "now_unix". Nothing for any other refusal.
std::optional<Pushback> StorePushback(const ResponseHead& head, const std::string& code,
                                      int64_t now_unix);

// The numbers of a Content-Range value "bytes FIRST-LAST/SIZE" (SIZE may be
// "*", read as -1). False, leaving the outputs alone, for anything else, and
// for a range that ends before it starts or past its size.
bool ParseContentRange(std::string_view value, int64_t* first, int64_t* last, int64_t* size);

// The text of the first <tag>…</tag> in an XML error body; empty when
// there is none.
std::string XmlElement(std::string_view body, std::string_view tag);

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_RESPONSE_HEAD_H_
