#ifndef ROBOT_SYNC_COMMON_PUSHBACK_H_
#define ROBOT_SYNC_COMMON_PUSHBACK_H_

// How a busy server's named delay is read, whichever server named it and
// however (the cloud API's "grpc-retry-pushback-ms" trailer or RetryInfo,
// object storage's "x-amz-retry-after" or "Retry-After"):
//
//   the server wrote                      it means
//   a whole number, 0 or more             that long, at most kLongestPushback
//   a number too long for 64 bits         kLongestPushback
//   a negative number, anything else      "do not retry soon": the longest
//                                         ordinary back-off (Wait::kLongest)
//   a date (Retry-After) in the past      now
//
// The Pushback type itself is in common/error.h, carried by the error of
// the request the server refused.

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace robotsync {

// The longest any server's pushback is kept.
inline constexpr std::chrono::minutes kLongestPushback{30};

// A delay written as a number of "unit"s ("1500" in milliseconds, "120" in
// seconds), read by the table above.
Pushback PushbackFromNumber(Pushback::Source source, std::string_view text,
                            std::chrono::milliseconds unit);

// A delay the server gave as a duration, or that the caller worked out (a
// date's distance from now, 0 when it has passed): a negative one is "do
// not retry soon"; at most kLongestPushback.
Pushback PushbackFor(Pushback::Source source, std::chrono::milliseconds wait);

// "Do not retry soon".
Pushback LongestPushback(Pushback::Source source);

// The longer of two requests to wait.
Pushback LongerPushback(const Pushback& a, const Pushback& b);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_PUSHBACK_H_
