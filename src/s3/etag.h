#ifndef ROBOT_SYNC_S3_ETAG_H_
#define ROBOT_SYNC_S3_ETAG_H_

// What an object's ETag may be used for. An ETag is a server's (or a
// proxy's) text and arrives unchecked: it is sent back or stored only when
// it is fit for that.

#include <string>
#include <string_view>

namespace robotsync::s3 {

// Whether "etag" (quoted or not) is a plain MD5 of the object: 32 hex
// digits, as S3 gives for an object stored in one part.
bool IsPlainMd5(std::string_view etag);

// The lower-case hex digits of a plain MD5 ETag, without its quotes; empty
// for any other ETag.
std::string Md5OfEtag(std::string_view etag);

// Whether "etag" may go back to the server in a header (If-None-Match,
// If-Match) and be kept beside an image: printable ASCII of at most 256
// bytes. Anything else (bytes that are not UTF-8, control characters) is
// treated as no ETag at all, so the object is fetched whole.
bool IsSendableEtag(std::string_view etag);

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_ETAG_H_
