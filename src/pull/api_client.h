#ifndef ROBOT_SYNC_PULL_API_CLIENT_H_
#define ROBOT_SYNC_PULL_API_CLIENT_H_

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cloud/robot_api_server.grpc.pb.h"
#include "common/error.h"

namespace robotsync {

using robot_api_server::ListResourceReq;
using robot_api_server::ListResourceResp;

// One open GetResources call. Ending it (destruction) cancels the call, so
// no one waits for the server's end of stream.
class ResourceCall {
 public:
  virtual ~ResourceCall() = default;
  // The next element, or the reason there is none: "EOF" at the normal end
  // of the stream, "connection error" in the text when the transport could
  // not connect or broke, else the call's status.
  virtual Result<ListResourceResp> Receive() = 0;
};

// The cloud API server's resource listing. Abstract so that the pull tests
// can script a stream.
class ResourceApi {
 public:
  virtual ~ResourceApi() = default;
  virtual Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& request) = 0;
};

// GetResources over a gRPC channel.
class GrpcResourceApi final : public ResourceApi {
 public:
  explicit GrpcResourceApi(std::shared_ptr<grpc::Channel> channel)
      : stub_(robot_api_server::RobotApiServer::NewStub(channel)) {}
  Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& request) override;

 private:
  std::unique_ptr<robot_api_server::RobotApiServer::Stub> stub_;
};

// The process-wide cloud API client: set up on first use, once, over TLS to
// "address" trusting the authorities in "ca_file". Null when that set-up
// failed; it is not tried again.
ResourceApi* GetApiServerClient(const std::string& address, const std::string& ca_file);

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_API_CLIENT_H_
