#ifndef ROBOT_SYNC_RPC_TLS_PROBE_H_
#define ROBOT_SYNC_RPC_TLS_PROBE_H_

#include <chrono>
#include <string>

#include "common/error.h"

namespace robotsync {

// One TLS handshake with the server at "address" (host:port), as the gRPC
// client makes it: the certificate chain checked against the authorities
// in "ca_file" and the name against the host part, offering HTTP/2. The
// error says why it failed (no connection, an untrusted certificate, ...).
// Connecting and the handshake together take at most "limit".
Error ProbeTls(const std::string& address, const std::string& ca_file,
               std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace robotsync

#endif  // ROBOT_SYNC_RPC_TLS_PROBE_H_
