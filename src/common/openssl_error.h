#ifndef ROBOT_SYNC_COMMON_OPENSSL_ERROR_H_
#define ROBOT_SYNC_COMMON_OPENSSL_ERROR_H_

#include <string>

namespace robotsync {

// OpenSSL's text for the oldest error on this thread's error queue, or
// "fallback" when the queue is empty. Empties the queue, so that a later
// failure is not reported with this one's reason.
std::string OpenSslError(const char* fallback);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_OPENSSL_ERROR_H_
