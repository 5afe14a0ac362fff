#include "service/syncer.h"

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

Syncer::Syncer(Clock& clock, const PullCommandRegistry& registry, SyncerOptions options)
    : clock_(clock), options_(std::move(options)), pullPlanner_(clock, registry) {}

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
  while (!stop.stop_requested()) {
    Error err = startWatch(stop);
    if (err) log::Warnf("failed to startWatch,try to reconnect. err is %s", err);
    if (options_.on_watch_end) options_.on_watch_end(err);
    auto waiting = NormalWaitHere();
    clock_.SleepFor(kReconnectDelay, stop);
  }
}

void Syncer::ConsumeEvents(std::stop_token stop) {
  while (std::optional<WatchEventPtr> event = eventChan_.Take(stop)) {
    if (Error err = pullPlanner_.AddToPullList(*event)) {
      log::L().Log(log::Level::kError, "add to pull list err: " + err.text());
    }
  }
}

Error Syncer::startWatch(std::stop_token stop) {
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
    switch (event->eventtype()) {
      case robot_api_server::EventFullUpdate:
      case robot_api_server::EventIncrementalUpdate: {
        WatchEventPtr handed = std::move(event);
        event = std::make_shared<WatchEvent>();
        // Acknowledged only once the consumer holds it.
        if (eventChan_.Put(handed, stop)) {
          stream->Write(Ack(handed->seq(), robot_api_server::AckStatusAccepted, robot_id));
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
