#ifndef ROBOT_SYNC_RPC_GRPC_UTIL_H_
#define ROBOT_SYNC_RPC_GRPC_UTIL_H_

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/stream_end.h"

namespace robotsync {

// The trusted authorities of both cloud connections.
inline constexpr const char* kCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";

// The largest message either cloud channel takes (gRPC's receive limit,
// raised from its default of 4 MiB so that a listed record too large to be
// kept is read and skipped alone, and the listing goes on), and the memory
// the channel's transport may hold at once. gRPC reads a message whole
// before its limit refuses it: without the second bound, one message of a
// gigabyte would be held whole; with it, the connection ends at about this
// size. A message past either bound ends its call with an error of kind
// kTooLarge.
inline constexpr int kLargestMessage = 32 << 20;
inline constexpr size_t kChannelMemory = size_t{64} << 20;

// TLS client credentials trusting the certificates of the PEM bundle at
// "ca_file". Fails when the file cannot be read or holds no certificate.
Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentialsFromCaFile(
    const std::string& ca_file);

// How a cloud connection learns that it still carries anything. A link
// can die without a word (a NAT that forgets, a hand-over, a middlebox that
// acknowledges and forwards nothing), so while a call is open the
// connection is pinged every "keepalive" (zero: never), with gRPC's own
// keepalive; a ping left unanswered for "keepalive_timeout" ends the
// connection, and so do bytes the peer leaves unacknowledged that long (the
// TCP user timeout gRPC sets with it). No ping goes out without a call: a
// server with gRPC's defaults ends a connection pinged without one.
struct ChannelOptions {
  static constexpr Duration kKeepAliveTimeout = std::chrono::seconds(20);
  Duration keepalive{0};
  Duration keepalive_timeout = kKeepAliveTimeout;
};

// A channel to "address" that connects in the background; the server's
// certificate is checked against the host part of the address. Its
// messages are bounded by kLargestMessage and kChannelMemory.
Result<std::shared_ptr<grpc::Channel>> NewTlsChannel(
    const std::string& address, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    const ChannelOptions& options = {});

// Both of the above, as the two cloud clients set up their connection: a
// failure is logged ("net.crt err: ..." or "net.Connect err: ...") and
// returned.
Result<std::shared_ptr<grpc::Channel>> DialTls(const std::string& address,
                                               const std::string& ca_file,
                                               const ChannelOptions& options = {});

// The metadata a server sent at the end of a call.
using Trailers = std::multimap<grpc::string_ref, grpc::string_ref>;

// A call's status as an error: the normal end of a stream is "EOF";
// UNAVAILABLE (the transport could not connect or broke) is of kind
// kConnection and says "connection error"; others give their code and
// description. RESOURCE_EXHAUSTED and UNAVAILABLE carry the server's
// pushback (ServerPushback) when it sent one; RESOURCE_EXHAUSTED without
// one still asks for the caller's ordinary back-off, never a retry at once.
// This client's own refusal of a message too large (RefusedForSize) is of
// kind kTooLarge and carries no pushback: no server asked for anything.
Error StatusToError(const grpc::Status& status, const Trailers* trailers = nullptr);

// What a server asked of its client with a status: the
// "grpc-retry-pushback-ms" trailer, a google.rpc.RetryInfo in the status's
// details, or both (the longer wins), read as common/pushback.h reads every
// server's named delay. Nothing when it sent neither.
std::optional<Pushback> ServerPushback(const grpc::Status& status, const Trailers* trailers);

// Whether "status" is this client's own refusal of a message: larger than
// kLargestMessage, or more than the channel's memory bound holds. gRPC
// says so only in the status's text; this is the one place that reads it.
bool RefusedForSize(const grpc::Status& status);

// The end of a call that finished with "status" (and "trailers") and that
// the robot did not cancel: a keepalive time-out (gRPC says so only in the
// status's text; this is the one place that reads it), a broken transport
// (UNAVAILABLE without a pushback: one with a pushback the server sent),
// or else a status of the server's.
StreamEnd EndOf(const grpc::Status& status, const Trailers* trailers = nullptr);

// "Unavailable", "NotFound", ...
const char* StatusCodeName(grpc::StatusCode code);

}  // namespace robotsync

#endif  // ROBOT_SYNC_RPC_GRPC_UTIL_H_
