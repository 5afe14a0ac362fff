#ifndef ROBOT_SYNC_COMMON_HOST_PORT_H_
#define ROBOT_SYNC_COMMON_HOST_PORT_H_

#include <string>

#include "common/error.h"

namespace robotsync {

struct HostPort {
  std::string host;
  unsigned port = 0;
};

// "host:port", "host", "[v6]:port" or "[v6]". A missing host or port takes
// the default; a port that is given must be a number from 1 to 65535, and
// a colon with nothing after it is an error that quotes the address.
Result<HostPort> SplitHostPort(const std::string& address, const std::string& default_host,
                               unsigned default_port);

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_HOST_PORT_H_
