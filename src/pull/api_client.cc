#include "pull/api_client.h"

#include <algorithm>

#include "log/format.h"
#include "log/log.h"
#include "rpc/grpc_util.h"

namespace robotsync {
namespace {

// Real monotonic time "wait" from now, as the completion queue takes it.
gpr_timespec MonotonicIn(Duration wait) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_millis(std::max<int64_t>(wait.count(), 0), GPR_TIMESPAN));
}

// The call on a completion queue of its own, so that a receive can wait
// for a bounded time. Only the engine thread uses it. The stall limit is
// kept by the receives themselves, on the injected clock: a receive waits
// no longer than the silence left before the limit, and cancels the call
// once the limit has passed. Nothing else waits on the call, so no thread
// of its own is needed.
class GrpcResourceCall final : public ResourceCall {
 public:
  GrpcResourceCall(std::shared_ptr<robot_api_server::RobotApiServer::Stub> stub,
                   const ListResourceReq& request, Clock& clock, Duration stall_limit,
                   const CallEnded& ended)
      : stub_(std::move(stub)),
        clock_(clock),
        stall_limit_(stall_limit),
        ended_(ended),
        last_message_(clock.Steady()),
        reader_(stub_->PrepareAsyncGetResources(&context_, request, &queue_)) {
    reader_->StartCall(TagOf(Op::kStart));
    pending_ = Op::kStart;
  }

  ~GrpcResourceCall() override {
    receiving_ = false;
    context_.TryCancel();
    // Every operation begun must have completed before the queue goes.
    while (!finished_) {
      if (pending_ == Op::kNone) Finish();
      Complete(WaitFor(gpr_inf_future(GPR_CLOCK_MONOTONIC)));
    }
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  std::optional<Result<ListResourceResp>> Receive(Duration wait) override {
    if (pending_ == Op::kNone && !finished_) {
      reader_->Read(&resp_, TagOf(Op::kRead));
      pending_ = Op::kRead;
    }
    const gpr_timespec deadline = MonotonicIn(wait);
    while (!finished_) {
      gpr_timespec until = deadline;
      if (!stalled_) {
        const gpr_timespec stall_at = MonotonicIn(SilenceLeft());
        if (gpr_time_cmp(stall_at, until) < 0) until = stall_at;
      }
      const std::optional<Completion> done = WaitFor(until);
      if (done && done->op == Op::kRead && done->ok) {
        last_message_ = clock_.Steady();
        return Result<ListResourceResp>{std::move(resp_), Error::Ok()};
      }
      if (done) {
        Complete(done);
      } else if (!stalled_ && SilenceLeft() == Duration::zero()) {
        // What is pending completes at once, and the status ends the call.
        stalled_ = true;
        context_.TryCancel();
      } else if (gpr_time_cmp(gpr_now(GPR_CLOCK_MONOTONIC), deadline) >= 0) {
        return std::nullopt;
      }
    }
    return Result<ListResourceResp>{{}, end_};
  }

 private:
  enum class Op : intptr_t { kNone, kStart, kRead, kFinish };
  struct Completion {
    Op op;
    bool ok;
  };

  static void* TagOf(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op)); }

  // How much longer the call may stay silent before the stall limit.
  Duration SilenceLeft() const {
    const auto silence = clock_.Steady() - last_message_;
    return silence >= stall_limit_ ? Duration::zero()
                                   : std::chrono::ceil<Duration>(stall_limit_ - silence);
  }

  // The operation that completed, or nothing by "deadline".
  std::optional<Completion> WaitFor(gpr_timespec deadline) {
    void* tag = nullptr;
    bool ok = false;
    if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) {
      return std::nullopt;
    }
    pending_ = Op::kNone;
    return Completion{static_cast<Op>(reinterpret_cast<intptr_t>(tag)), ok};
  }

  // Moves the call on after "done": a started call reads its first element,
  // a call that failed or ended asks for its status, and the status ends it.
  void Complete(const std::optional<Completion>& done) {
    if (!done) return;
    if (done->op == Op::kStart && done->ok) {
      reader_->Read(&resp_, TagOf(Op::kRead));
      pending_ = Op::kRead;
    } else if (done->op == Op::kFinish) {
      finished_ = true;
      // A busy server's pushback comes in the trailers or the status.
      end_ = StatusToError(status_, &context_.GetServerTrailingMetadata());
      if (stalled_) {
        end_ = Error(ErrorKind::kStalled,
                     log::Sprintf("%s %ds: the listing stalled and was cancelled", kStalledStream,
                                  std::chrono::duration_cast<std::chrono::seconds>(stall_limit_)
                                      .count()));
      }
      // Only an end a receive sees: the one that follows the listing's
      // last element is the client's own cancel.
      if (ended_ && receiving_) {
        ended_(stalled_ ? StreamEnd::kSilence
                        : EndOf(status_, &context_.GetServerTrailingMetadata()));
      }
    } else {
      Finish();
    }
  }

  void Finish() {
    reader_->Finish(&status_, TagOf(Op::kFinish));
    pending_ = Op::kFinish;
  }

  const std::shared_ptr<robot_api_server::RobotApiServer::Stub> stub_;
  Clock& clock_;
  const Duration stall_limit_;
  const CallEnded ended_;
  bool receiving_ = true;    // the caller waits in Receive for what comes
  SteadyTime last_message_;  // or the call's start
  bool stalled_ = false;     // cancelled for its silence
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::ClientAsyncReader<ListResourceResp>> reader_;
  Op pending_ = Op::kNone;  // the operation begun and not yet completed
  ListResourceResp resp_;   // filled by the pending read
  grpc::Status status_;     // filled by Finish
  bool finished_ = false;
  Error end_;
};

}  // namespace

Result<std::unique_ptr<ResourceCall>> GrpcResourceApi::GetResources(
    const ListResourceReq& request) {
  // A server-streaming call sends its request and closes the sending side
  // when it opens; failures to connect show at the first receive.
  return {std::make_unique<GrpcResourceCall>(stub_, request, clock_, stall_limit_, ended_),
          Error::Ok()};
}

Result<std::unique_ptr<ResourceCall>> ApiServerClient::GetResources(
    const ListResourceReq& request) {
  ResourceApi* api = GetApiServerClient();
  if (api == nullptr) return {nullptr, Error(kApiClientUnavailable)};
  return api->GetResources(request);
}

ResourceApi* ApiServerClient::GetApiServerClient() {
  MutexLock lock(mu_);
  if (api_ && stale_.exchange(false)) {
    log::Infof("the cloud API's connection is left behind: the next listing runs on a new one");
    api_.reset();
  }
  if (!api_) initializeApiClient();
  return api_.get();
}

void ApiServerClient::LinkChanged() {
  MutexLock lock(mu_);
  if (!api_) return;  // set up at the first call, on the link there is then
  stale_ = false;
  api_.reset();
  initializeApiClient();
  if (api_) api_->Connect();
}

void ApiServerClient::initializeApiClient() {
  // DialTls logs a failure; the next pull tries again.
  auto channel = DialTls(address_, ca_file_, channel_);
  if (!channel.ok()) return;
  // A call that ended for its connection leaves it behind.
  api_ = std::make_unique<GrpcResourceApi>(channel.value, clock_, GrpcResourceApi::kStallLimit,
                                           [this](StreamEnd end) {
                                             if (end != StreamEnd::kServer) stale_ = true;
                                             if (ended_) ended_(end);
                                           });
}

}  // namespace robotsync
