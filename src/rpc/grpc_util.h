#ifndef ROBOT_SYNC_RPC_GRPC_UTIL_H_
#define ROBOT_SYNC_RPC_GRPC_UTIL_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace robotsync {

// The trusted authorities of both cloud connections.
inline constexpr const char* kCaBundlePath = "/etc/ssl/certs/ca-certificates.crt";

// TLS client credentials trusting the certificates of the PEM bundle at
// "ca_file". Fails when the file cannot be read or holds no certificate.
Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentialsFromCaFile(
    const std::string& ca_file);

// A channel to "address" that connects in the background; the server's
// certificate is checked against the host part of the address.
Result<std::shared_ptr<grpc::Channel>> NewTlsChannel(
    const std::string& address, const std::shared_ptr<grpc::ChannelCredentials>& creds);

// Both of the above, as the two cloud clients set up their connection: a
// failure is logged ("net.crt err: ..." or "net.Connect err: ...") and
// returned.
Result<std::shared_ptr<grpc::Channel>> DialTls(const std::string& address,
                                               const std::string& ca_file);

// A call's status as an error: the normal end of a stream is "EOF";
// UNAVAILABLE (the transport could not connect or broke) is of kind
// kConnection and says "connection error"; others give their code and
// description.
Error StatusToError(const grpc::Status& status);

// "Unavailable", "NotFound", ...
const char* StatusCodeName(grpc::StatusCode code);

}  // namespace robotsync

#endif  // ROBOT_SYNC_RPC_GRPC_UTIL_H_
