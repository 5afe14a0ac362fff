#ifndef ROBOT_SYNC_PULL_API_CLIENT_H_
#define ROBOT_SYNC_PULL_API_CLIENT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cloud/robot_api_server.grpc.pb.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/stream_end.h"
#include "rpc/grpc_util.h"

namespace robotsync {

using robot_api_server::ListResourceReq;
using robot_api_server::ListResourceResp;

// One open GetResources call. Ending it (destruction) cancels the call, so
// no one waits for the server's end of stream.
class ResourceCall {
 public:
  virtual ~ResourceCall() = default;
  // The next element, or the reason there is none: "EOF" at the normal end
  // of the stream, kConnection when the transport could not connect or
  // broke, kStalled (its text starting with kStalledStream) when nothing
  // arrived for the stall limit (the call is then cancelled), else the
  // call's status, with the server's pushback when it sent one. Empty when
  // nothing arrived within "wait"; the call goes on, and the next Receive
  // waits for the same element.
  virtual std::optional<Result<ListResourceResp>> Receive(Duration wait) = 0;
};

// The cloud API server's resource listing. Abstract so that the pull tests
// can script a stream.
class ResourceApi {
 public:
  virtual ~ResourceApi() = default;
  virtual Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& request) = 0;
};

// The start of the error of a listing that went silent.
inline constexpr const char* kStalledStream = "stream error, no message for";

// How a call that did not complete its listing ended, as the robot saw it
// (the server's status, a keepalive unanswered, its own stall limit, a
// broken transport). Called on the thread that receives.
using CallEnded = std::function<void(StreamEnd)>;

// GetResources over a gRPC channel. A call that receives nothing for
// "stall_limit", measured on "clock", is cancelled by the receive that
// waits when the limit passes (or the next one to begin).
class GrpcResourceApi final : public ResourceApi {
 public:
  static constexpr std::chrono::seconds kStallLimit{60};

  // "clock" must outlive the client; "ended" may be empty.
  explicit GrpcResourceApi(std::shared_ptr<grpc::Channel> channel,
                           Clock& clock, Duration stall_limit = kStallLimit, CallEnded ended = {})
      : channel_(channel),
        stub_(robot_api_server::RobotApiServer::NewStub(channel)),
        clock_(clock),
        stall_limit_(stall_limit),
        ended_(std::move(ended)) {}
  Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& request) override;
  // Asks the channel to connect now, before any call needs it.
  void Connect() { channel_->GetState(/*try_to_connect=*/true); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<robot_api_server::RobotApiServer::Stub> stub_;  // each call holds it too
  Clock& clock_;
  const Duration stall_limit_;
  const CallEnded ended_;
};

// Why a listing cannot be asked for while the client's set-up fails.
inline constexpr const char* kApiClientUnavailable =
    "the cloud API client is not available: its set-up failed (tried again at the next pull)";

// The service's cloud API client: GetResources over one TLS channel to
// "address", trusting the authorities in "ca_file". The channel is set up
// on the first call that finds it unset; a set-up that fails is logged and
// tried again at the next call. The client stays for its life; its
// connection does not when it may be dead: after a call that ended for its
// connection (a stall, a keepalive unanswered, a broken transport, not a
// status the server sent) or a change of the link (LinkChanged), the next
// call runs on a new channel. Thread-safe.
class ApiServerClient final : public ResourceApi {
 public:
  // "clock" bounds the calls' stalls; it must outlive the client. "ended"
  // (may be empty) hears how each call that did not complete ended.
  ApiServerClient(std::string address, std::string ca_file, Clock& clock,
                  ChannelOptions channel = {}, CallEnded ended = {})
      : address_(std::move(address)),
        ca_file_(std::move(ca_file)),
        clock_(clock),
        channel_(channel),
        ended_(std::move(ended)) {}
  Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& request) override
      EXCLUDES(mu_);

  // The link under the connection changed: a new connection is made at
  // once (once the client is set up), and the next call runs on it. A call
  // open now goes on, on the connection it has (on a link that still works
  // it would be cut for nothing; on a dead one its stall limit ends it).
  // Any thread.
  void LinkChanged() EXCLUDES(mu_);

 private:
  // The client, set up by initializeApiClient if unset or left behind;
  // null when that failed.
  ResourceApi* GetApiServerClient() EXCLUDES(mu_);
  void initializeApiClient() REQUIRES(mu_);

  const std::string address_;
  const std::string ca_file_;
  Clock& clock_;
  const ChannelOptions channel_;
  const CallEnded ended_;
  // The connection is not trusted again: the next call makes a new one.
  std::atomic<bool> stale_{false};
  Mutex mu_;
  std::unique_ptr<GrpcResourceApi> api_ GUARDED_BY(mu_);
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_API_CLIENT_H_
