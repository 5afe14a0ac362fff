#include "pull/api_client.h"

#include <mutex>

#include "common/stall_watchdog.h"
#include "log/format.h"
#include "rpc/grpc_util.h"

namespace robotsync {
namespace {

class GrpcResourceCall final : public ResourceCall {
 public:
  GrpcResourceCall(robot_api_server::RobotApiServer::Stub& stub, const ListResourceReq& request,
                   Clock& clock, Duration stall_limit)
      : stall_limit_(stall_limit),
        reader_(stub.GetResources(&context_, request)),
        watchdog_(clock, stall_limit, [this] { context_.TryCancel(); }) {}

  ~GrpcResourceCall() override {
    context_.TryCancel();
    if (!finished_) reader_->Finish();
  }

  Result<ListResourceResp> Receive() override {
    ListResourceResp resp;
    if (reader_->Read(&resp)) {
      watchdog_.Touch();
      return {std::move(resp), Error::Ok()};
    }
    finished_ = true;
    Error err = StatusToError(reader_->Finish());
    if (watchdog_.fired()) {
      return {{}, Error(ErrorKind::kStalled,
                        log::Sprintf("%s %ds: the listing stalled and was cancelled",
                                     kStalledStream,
                                     std::chrono::duration_cast<std::chrono::seconds>(stall_limit_).count()))};
    }
    return {{}, std::move(err)};
  }

 private:
  const Duration stall_limit_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<ListResourceResp>> reader_;
  bool finished_ = false;
  StallWatchdog watchdog_;  // last: it cancels context_, so it ends first
};

std::mutex g_api_mu;
std::unique_ptr<ResourceApi> g_api;  // guarded by g_api_mu; never replaced once set

}  // namespace

Result<std::unique_ptr<ResourceCall>> GrpcResourceApi::GetResources(
    const ListResourceReq& request) {
  // A server-streaming call sends its request and closes the sending side
  // when it opens; failures to connect show at the first receive.
  return {std::make_unique<GrpcResourceCall>(*stub_, request, clock_, stall_limit_),
          Error::Ok()};
}

ResourceApi* GetApiServerClient(const std::string& address, const std::string& ca_file) {
  std::lock_guard lock(g_api_mu);
  if (!g_api) {
    // initializeApiClient: a failure is logged, and the next pull tries again.
    auto channel = DialTls(address, ca_file);
    if (channel.ok()) g_api = std::make_unique<GrpcResourceApi>(channel.value);
  }
  return g_api.get();
}

}  // namespace robotsync
