#ifndef ROBOT_SYNC_TESTS_HTTP_GET_H_
#define ROBOT_SYNC_TESTS_HTTP_GET_H_

// Test only: one plain HTTP GET on loopback, with libcurl.

#include <string>

namespace robotsync::testing {

// The body of GET "url", within 10 s; empty when the request fails or, with
// "fail_on_status", when the answer's status is 400 or more.
std::string HttpGet(const std::string& url, bool fail_on_status = true);

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_HTTP_GET_H_
