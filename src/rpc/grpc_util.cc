#include "rpc/grpc_util.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/error_details.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>

#include "common/file_util.h"
#include "common/pushback.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "log/log.h"

namespace robotsync {
namespace {

constexpr int kReceiveWindow = 512 * 1024;
// Debian's bundle of every trusted authority is about 200 KiB.
constexpr int64_t kLargestCaBundle = int64_t{16} << 20;
constexpr const char* kPushbackTrailer = "grpc-retry-pushback-ms";
constexpr Pushback::Source kApi = Pushback::Source::kApi;

// A RetryInfo among the status's details, if the server sent one.
std::optional<Pushback> FromDetails(const grpc::Status& status) {
  if (status.error_details().empty()) return std::nullopt;
  google::rpc::Status details;
  if (!grpc::ExtractErrorDetails(status, &details).ok()) return std::nullopt;
  for (const google::protobuf::Any& any : details.details()) {
    google::rpc::RetryInfo info;
    if (!any.Is<google::rpc::RetryInfo>() || !any.UnpackTo(&info)) continue;
    const auto& delay = info.retry_delay();
    if (delay.seconds() < 0 || delay.nanos() < 0) return LongestPushback(kApi);
    // Seconds past the cap are the cap, and do not overflow.
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestPushback);
    if (delay.seconds() >= longest.count()) return PushbackFor(kApi, longest);
    return PushbackFor(kApi, std::chrono::seconds(delay.seconds()) +
                                 std::chrono::milliseconds(delay.nanos() / 1000000));
  }
  return std::nullopt;
}

// Parses the bundle with OpenSSL and returns 0 when it cannot be parsed, so that the caller needs
// a single test for a useless file.
int CountCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return 0;
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    // An entry may hold a CRL or a key without a certificate, so counting entries alone would give
    // too many.
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++count;
  }
  // The stack owns its entries; this frees them together with the stack.
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return count;
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentialsFromCaFile(
    const std::string& ca_file) {
  Result<std::string> pem = ReadWholeFile(ca_file, kLargestCaBundle);
  if (!pem.ok()) return {nullptr, pem.error};
  if (CountCertificates(pem.value) == 0) {
    return {nullptr, Error(log::Sprintf("credentials: failed to append certificates from %s",
                                        ca_file))};
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = pem.value;
  auto creds = grpc::SslCredentials(options);
  if (!creds) return {nullptr, Error("credentials: TLS credentials could not be made")};
  return {creds, Error::Ok()};
}

Result<std::shared_ptr<grpc::Channel>> NewTlsChannel(
    const std::string& address, const std::shared_ptr<grpc::ChannelCredentials>& creds,
    const ChannelOptions& options) {
  // A fixed receive window instead of one that grows with the measured
  // bandwidth-delay product: a listing read faster than the database takes
  // it otherwise fills a window of several megabytes in memory. 512 KiB
  // still keeps 5 MB/s flowing at 100 ms of round trip.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kReceiveWindow);
  args.SetMaxReceiveMessageSize(kLargestMessage);
  // Connections of the channel's own: a channel made to leave a dead
  // connection behind must not be handed that connection again from the
  // process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A quota of the channel's own: one channel's messages never take the
  // other's room.
  grpc::ResourceQuota quota("robot-syncd " + address);
  quota.Resize(kChannelMemory);
  args.SetResourceQuota(quota);
  if (options.keepalive > Duration::zero()) {
    const auto ms = [](Duration d) {
      return static_cast<int>(std::min<int64_t>(d.count(), std::numeric_limits<int>::max()));
    };
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms(options.keepalive));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(options.keepalive_timeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // A call that carries no data (a quiet watch stream) is pinged all the
    // same: gRPC's own limit would stop after two pings.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  auto channel = grpc::CreateCustomChannel(address, creds, args);
  if (!channel) return {nullptr, Error(log::Sprintf("cannot create a channel to %q", address))};
  return {channel, Error::Ok()};
}

Result<std::shared_ptr<grpc::Channel>> DialTls(const std::string& address,
                                               const std::string& ca_file,
                                               const ChannelOptions& options) {
  auto creds = TlsCredentialsFromCaFile(ca_file);
  if (!creds.ok()) {
    log::Errorf("net.crt err: %v", creds.error);
    return {nullptr, creds.error};
  }
  auto channel = NewTlsChannel(address, creds.value, options);
  if (!channel.ok()) log::Errorf("net.Connect err: %v", channel.error);
  return channel;
}

const char* StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

bool RefusedForSize(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return false;
  // gRPC's own words: its message-size check, and its transport at the
  // channel's memory bound.
  const std::string& text = status.error_message();
  return text.rfind("Received message larger than max", 0) == 0 || text == "Buffers full";
}

StreamEnd EndOf(const grpc::Status& status, const Trailers* trailers) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return StreamEnd::kServer;
  if (ServerPushback(status, trailers)) return StreamEnd::kServer;
  // gRPC's own words when a keepalive ping went unanswered.
  if (status.error_message().find("keepalive watchdog timeout") != std::string::npos) {
    return StreamEnd::kKeepalive;
  }
  return StreamEnd::kError;
}

std::optional<Pushback> ServerPushback(const grpc::Status& status, const Trailers* trailers) {
  std::optional<Pushback> asked = FromDetails(status);
  if (trailers != nullptr) {
    if (auto it = trailers->find(kPushbackTrailer); it != trailers->end()) {
      const Pushback trailer = PushbackFromNumber(
          kApi, std::string_view(it->second.data(), it->second.size()), std::chrono::milliseconds(1));
      asked = asked ? LongerPushback(*asked, trailer) : trailer;
    }
  }
  return asked;
}

Error StatusToError(const grpc::Status& status, const Trailers* trailers) {
  if (status.ok()) return Error("EOF");
  const bool unavailable = status.error_code() == grpc::StatusCode::UNAVAILABLE;
  std::string desc = status.error_message();
  if (unavailable && desc.find("connection error") == std::string::npos) {
    desc = "connection error: " + desc;
  }
  const ErrorKind kind = unavailable              ? ErrorKind::kConnection
                         : RefusedForSize(status) ? ErrorKind::kTooLarge
                                                  : ErrorKind::kOther;
  Error err(kind, log::Sprintf("rpc error: code = %s desc = %s",
                               StatusCodeName(status.error_code()), desc));
  if (kind == ErrorKind::kTooLarge) return err;
  const bool exhausted = status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
  if (!exhausted && !unavailable) return err;
  if (std::optional<Pushback> asked = ServerPushback(status, trailers)) {
    return std::move(err).WithPushback(*asked);
  }
  if (exhausted) return std::move(err).WithPushback(Pushback{kApi, Pushback::Wait::kOrdinary, {}});
  return err;
}

}  // namespace robotsync
