#include "service/syncer.h"

#include <algorithm>
#include <thread>

#include "log/log.h"

namespace robotsync {
namespace {

using robot_api_server::WatchACK;

WatchACK Ack(int64_t ack, robot_api_server::AckStatus status, const std::string& robot_id) {
  WatchACK m;
  m.set_ack(ack);
  m.set_status(status);
  m.set_robot_id(robot_id);
  return m;
}

}  // namespace

Syncer::Syncer(Clock& clock, PullEngine& engine, SyncerOptions options)
    : clock_(clock),
      options_(std::move(options)),
      random_(options_.random ? options_.random : SeededRandom()),
      pullPlanner_(engine) {}

Duration Syncer::ReconnectDelay(int quiet, double share) {
  const Duration most_span = kMaxReconnectDelay - kReconnectDelay;
  Duration span = kReconnectDelay;
  for (int i = 1; i < quiet && span < most_span; ++i) span *= 2;
  span = std::min(span, most_span);
  const auto jitter = std::chrono::duration_cast<Duration>(span * std::clamp(share, 0.0, 1.0));
  return kReconnectDelay + jitter;
}

Error Syncer::Initialize(const Config& config) {
  if (Error err = initializeWatchClient(config)) return err;
  pullPlanner_.Initialize();
  return Error::Ok();
}

Error Syncer::initializeWatchClient(const Config& config) {
  auto channel = DialTls(config.WatchServer.Address, options_.ca_file);
  if (!channel.ok()) return channel.error;
  watchClient_ = robot_api_server::BrimcoilCanalServer::NewStub(channel.value);
  return Error::Ok();
}

void Syncer::Start() {
  Run(std::stop_token());
  std::abort();  // Run returns only when stopped, and nothing stops it here
}

void Syncer::Run(std::stop_token stop) {
  Liveness::SetCurrent(options_.liveness);
  std::jthread consumer([this, stop] { ConsumeEvents(stop); });
  std::jthread engine([this, stop] { pullPlanner_.RunForever(stop); });
  if (options_.on_started) options_.on_started();
  int quiet = 0;  // streams in a row that delivered nothing
  while (!stop.stop_requested()) {
    bool delivered = false;
    Error err = startWatch(stop, &delivered);
    if (err) log::Warnf("failed to startWatch,try to reconnect. err is %s", err);
    if (options_.on_watch_end) options_.on_watch_end(err);
    quiet = delivered ? 0 : quiet + 1;
    auto waiting = NormalWaitHere();
    clock_.SleepFor(ReconnectDelay(quiet, random_()), stop);
  }
}

void Syncer::ConsumeEvents(std::stop_token stop) {
  while (std::optional<WatchEventPtr> event = eventChan_.Take(stop)) {
    if (Error err = pullPlanner_.AddToPullList(*event)) {
      log::L().Log(log::Level::kError, "add to pull list err: " + err.text());
    } else if (options_.on_event) {
      options_.on_event(**event);
    }
  }
}

Error Syncer::startWatch(std::stop_token stop, bool* delivered) {
  grpc::ClientContext ctx;
  std::stop_callback on_stop(stop, [&] { ctx.TryCancel(); });
  auto stream = watchClient_->StartWatchEvent(&ctx);

  const std::string& robot_id = options_.robot_id;
  // The opening acknowledgement goes out before anything is received. gRPC
  // opens the call with this first write, so its failure means the stream
  // never opened.
  if (!stream->Write(Ack(1, robot_api_server::AckStatusUnknown, robot_id))) {
    ctx.TryCancel();
    return StatusToError(stream->Finish());
  }

  if (options_.on_watch_open) options_.on_watch_open();

  const StallWatchdog watchdog(clock_, {kSilenceLimit, kWatchdogPeriod}, lastRecvTime_, [&] {
    log::Infof("not recv for a long time, try to reconnect");
    ctx.TryCancel();
  });

  Error result;
  auto event = std::make_shared<WatchEvent>();
  while (true) {
    bool received;
    {
      // Bounded by the stream's watchdog.
      auto waiting = NormalWaitHere();
      received = stream->Read(event.get());
    }
    if (received) {
      log::Infof("recv event:%v", *event);
    } else {
      log::Infof("recv event:%v", "<nil>");
    }
    lastRecvTime_.Set(clock_.Steady());
    if (!received) {
      result = StatusToError(stream->Finish());
      break;
    }
    *delivered = true;
    switch (event->eventtype()) {
      case robot_api_server::EventFullUpdate:
      case robot_api_server::EventIncrementalUpdate: {
        WatchEventPtr handed = std::move(event);
        event = std::make_shared<WatchEvent>();
        // Acknowledged only once the consumer holds it. A write that fails
        // means the stream is gone: it ends as any broken stream does.
        if (eventChan_.Put(handed, stop) &&
            !stream->Write(Ack(handed->seq(), robot_api_server::AckStatusAccepted, robot_id))) {
          return StatusToError(stream->Finish());
        }
        break;
      }
      case robot_api_server::EventHeartBeat:
        break;
      default:
        log::Warnf("event is unknown");
    }
  }
  return result;  // the watchdog's thread ends before the call's context
}

}  // namespace robotsync
