#include "service/syncer.h"

#include <thread>

#include "log/log.h"

namespace robotsync {
namespace {

using robot_api_server::WatchACK;

// Cancels a stream's call and its watchdog; safe from any thread, any
// number of times.
class StreamCancel {
 public:
  explicit StreamCancel(grpc::ClientContext& ctx) : ctx_(ctx) {}
  void operator()() {
    done_.request_stop();
    ctx_.TryCancel();
  }
  std::stop_token done() const { return done_.get_token(); }

 private:
  grpc::ClientContext& ctx_;
  std::stop_source done_;
};

// The watchdog of one stream: every kWatchdogPeriod from the stream's
// opening it looks at the time of the last receive, and cancels the stream
// once nothing arrived for kSilenceLimit. Destruction cancels the stream, if
// that has not happened yet, and joins the thread.
class SilenceWatchdog {
 public:
  SilenceWatchdog(Clock& clock, const LastRecvTime& last_recv, StreamCancel& cancel)
      : cancel_(cancel), thread_([&clock, &last_recv, &cancel] {
          Watch(clock, last_recv, cancel);
        }) {}
  ~SilenceWatchdog() {
    cancel_();
    thread_.join();
  }
  SilenceWatchdog(const SilenceWatchdog&) = delete;
  SilenceWatchdog& operator=(const SilenceWatchdog&) = delete;

 private:
  static void Watch(Clock& clock, const LastRecvTime& last_recv, StreamCancel& cancel) {
    const SteadyTime opened = clock.Steady();
    for (int tick = 1;; ++tick) {
      const SteadyTime due = opened + tick * Syncer::kWatchdogPeriod;
      if (!clock.SleepFor(std::chrono::duration_cast<Duration>(due - clock.Steady()),
                          cancel.done())) {
        return;
      }
      if (last_recv.SilentFor(SteadySeconds(clock.Steady()), Syncer::kSilenceLimit)) {
        log::Infof("not recv for a long time, try to reconnect");
        cancel();
      }
    }
  }

  StreamCancel& cancel_;
  std::thread thread_;
};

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
  StreamCancel cancel(ctx);
  std::stop_callback on_stop(stop, [&] { cancel(); });
  auto stream = watchClient_->StartWatchEvent(&ctx);

  const std::string robot_id = options_.robot_id();
  // The opening acknowledgement goes out before anything is received. gRPC
  // opens the call with this first write, so its failure means the stream
  // never opened.
  if (!stream->Write(Ack(1, robot_api_server::AckStatusUnknown, robot_id))) {
    cancel();
    return StatusToError(stream->Finish());
  }

  if (options_.on_watch_open) options_.on_watch_open();

  const SilenceWatchdog watchdog(clock_, lastRecvTime_, cancel);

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
    lastRecvTime_.Set(SteadySeconds(clock_.Steady()));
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
  return result;  // the watchdog cancels the call and ends with it
}

}  // namespace robotsync
