#include "pull/api_client.h"

#include <mutex>

#include "rpc/grpc_util.h"

namespace robotsync {
namespace {

class GrpcResourceCall final : public ResourceCall {
 public:
  GrpcResourceCall(robot_api_server::RobotApiServer::Stub& stub, const ListResourceReq& request)
      : reader_(stub.GetResources(&context_, request)) {}

  ~GrpcResourceCall() override {
    context_.TryCancel();
    if (!finished_) reader_->Finish();
  }

  Result<ListResourceResp> Receive() override {
    ListResourceResp resp;
    if (reader_->Read(&resp)) return {std::move(resp), Error::Ok()};
    finished_ = true;
    return {{}, StatusToError(reader_->Finish())};
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<ListResourceResp>> reader_;
  bool finished_ = false;
};

std::once_flag g_api_once;
std::unique_ptr<ResourceApi> g_api;  // set at most once, under g_api_once

void initializeApiClient(const std::string& address, const std::string& ca_file) {
  auto channel = DialTls(address, ca_file);
  if (!channel.ok()) return;  // logged; the client stays unset
  g_api = std::make_unique<GrpcResourceApi>(channel.value);
}

}  // namespace

Result<std::unique_ptr<ResourceCall>> GrpcResourceApi::GetResources(
    const ListResourceReq& request) {
  // A server-streaming call sends its request and closes the sending side
  // when it opens; failures to connect show at the first receive.
  return {std::make_unique<GrpcResourceCall>(*stub_, request), Error::Ok()};
}

ResourceApi* GetApiServerClient(const std::string& address, const std::string& ca_file) {
  std::call_once(g_api_once, [&] { initializeApiClient(address, ca_file); });
  return g_api.get();
}

}  // namespace robotsync
