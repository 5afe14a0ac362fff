#include "service/syncer.h"

#include <algorithm>
#include <thread>

#include "common/thread_name.h"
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

// random_ tests options_, not the moved-from parameter; options_ is declared first, so it is
// filled by then.
Syncer::Syncer(Clock& clock, PullEngine& engine, SyncerOptions options)
    : clock_(clock),
      options_(std::move(options)),
      random_(options_.random ? options_.random : SeededRandom()),
      pullPlanner_(engine) {}

// Three quiet streams double the span twice, 10 to 40 seconds, so a share of 1 waits 50. Doubling
// stops once the span reaches 290 seconds, so a huge count cannot overflow it.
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
  // As DialTls does, with the credentials kept for the connections to come.
  Result<std::shared_ptr<grpc::ChannelCredentials>> creds = TlsCredentialsFromCaFile(options_.ca_file);
  if (!creds.ok()) {
    log::Errorf("net.crt err: %v", creds.error);
    return creds.error;
  }
  address_ = config.WatchServer.Address;
  creds_ = std::move(creds.value);
  if (Error err = NewConnection()) {
    log::Errorf("net.Connect err: %v", err);
    return err;
  }
  return Error::Ok();
}

Error Syncer::NewConnection() {
  auto channel = NewTlsChannel(address_, creds_, options_.channel);
  if (!channel.ok()) return channel.error;
  watchClient_ = robot_api_server::BrimcoilCanalServer::NewStub(channel.value);
  return Error::Ok();
}

void Syncer::Start() {
  Run(std::stop_token());
  std::abort();  // Run returns only when stopped, and nothing stops it here
}

void Syncer::LinkChanged() {
  {
    MutexLock lock(mu_);
    link_changed_ = true;
  }
  Cancel(StreamEnd::kLinkChange);
}

void Syncer::Cancel(StreamEnd why) {
  MutexLock lock(mu_);
  if (stream_ == nullptr || cancelled_) return;
  cancelled_ = why;
  stream_->TryCancel();
}

void Syncer::Run(std::stop_token stop) {
  Liveness::SetCurrent(options_.liveness);
  std::jthread consumer([this, stop] {
    NameThisThread("rs-consumer");
    ConsumeEvents(stop);
  });
  std::jthread engine([this, stop] {
    NameThisThread("rs-engine");
    pullPlanner_.RunForever(stop);
  });
  if (options_.on_started) options_.on_started();
  int quiet = 0;  // streams in a row that delivered nothing
  bool resync_owed = false;
  while (!stop.stop_requested()) {
    bool delivered = false;
    StreamEnd end = StreamEnd::kServer;
    Error err = startWatch(stop, &delivered, &end, &resync_owed);
    if (err) log::Warnf("failed to startWatch,try to reconnect. err is %s", err);
    if (options_.on_watch_end) options_.on_watch_end(err, end);
    if (stop.stop_requested()) break;
    // Events the server sent while the stream was dead may be lost. The
    // hour's silence on a cloud that sends no heartbeats is no sign of
    // that (the keepalive answers for the connection); the silence past
    // the cadence a cloud's heartbeats set is.
    if (EndedUnheard(end) && (end != StreamEnd::kSilence || cadence_broken_)) resync_owed = true;
    bool link_changed;
    {
      MutexLock lock(mu_);
      link_changed = link_changed_;
      link_changed_ = false;
    }
    // The connection is not trusted again: it died, or may have. A stream
    // the server ended keeps it.
    if (end != StreamEnd::kServer) {
      if (Error failed = NewConnection()) log::Errorf("net.Connect err: %v", failed);
    }
    quiet = delivered ? 0 : quiet + 1;
    const Duration wait =
        link_changed ? std::chrono::duration_cast<Duration>(
                           kLinkChangeReconnect * std::clamp(random_(), 0.0, 1.0))
                     : ReconnectDelay(quiet, random_());
    auto waiting = NormalWaitHere();
    clock_.SleepFor(wait, stop);
  }
}

void Syncer::ConsumeEvents(std::stop_token stop) {
  while (std::optional<WatchEventPtr> event = eventChan_.Take(stop)) {
    // A failed add is logged and the event dropped; its acknowledgement does not depend on the
    // outcome.
    if (Error err = pullPlanner_.AddToPullList(*event)) {
      log::L().Log(log::Level::kError, "add to pull list err: " + err.text());
    } else if (options_.on_event) {
      options_.on_event(**event);
    }
  }
}

Error Syncer::startWatch(std::stop_token stop, bool* delivered, StreamEnd* end,
                         bool* resync_owed) {
  grpc::ClientContext ctx;
  {
    MutexLock lock(mu_);
    stream_ = &ctx;
    cancelled_.reset();
    link_changed_ = false;
  }
  // How the stream ended: the robot's own reason when it cancelled the
  // stream, else what the status says.
  const auto ended = [&](const grpc::Status& status) {
    MutexLock lock(mu_);
    *end = cancelled_ ? *cancelled_ : EndOf(status);
    stream_ = nullptr;
    return StatusToError(status);
  };
  std::stop_callback on_stop(stop, [&] { ctx.TryCancel(); });
  auto stream = watchClient_->StartWatchEvent(&ctx);

  const std::string& robot_id = options_.robot_id;
  // The opening acknowledgement goes out before anything is received. gRPC
  // opens the call with this first write, so its failure means the stream
  // never opened.
  if (!stream->Write(Ack(1, robot_api_server::AckStatusUnknown, robot_id))) {
    ctx.TryCancel();
    const grpc::Status status = stream->Finish();
    const Error err = ended(status);
    if (*end == StreamEnd::kServer) *end = StreamEnd::kError;  // it never opened
    return err;
  }

  if (options_.on_watch_open) options_.on_watch_open();
  if (*resync_owed) {
    *resync_owed = false;
    pullPlanner_.RequestGlobalSync("the watch stream: the one before ended unheard");
  }

  cadence_broken_ = false;
  const auto on_silence = [this] {
    log::Infof("not recv for a long time, try to reconnect");
    Cancel(StreamEnd::kSilence);
  };
  std::optional<StallWatchdog> watchdog;
  watchdog.emplace(clock_, StallWatchdog::Settings{kSilenceLimit, kWatchdogPeriod}, lastRecvTime_,
                   on_silence);
  HeartbeatCadence cadence;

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
      watchdog.reset();
      return ended(stream->Finish());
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
          watchdog.reset();
          return ended(stream->Finish());
        }
        break;
      }
      case robot_api_server::EventHeartBeat: {
        const std::optional<Duration> before = cadence.SilenceLimit();
        cadence.Heartbeat(clock_.Steady());
        // Once the cloud's cadence is known, the stream is looked at when
        // its silence would pass the limit it sets.
        if (const std::optional<Duration> limit = cadence.SilenceLimit(); limit != before) {
          watchdog.reset();
          watchdog.emplace(clock_, StallWatchdog::Settings{*limit, Duration::zero()},
                           lastRecvTime_, [this, on_silence] {
                             cadence_broken_ = true;
                             on_silence();
                           });
        }
        break;
      }
      default:
        log::Warnf("event is unknown");
    }
  }
}

void HeartbeatCadence::Heartbeat(SteadyTime at) {
  if (last_) longest_gap_ = std::max(longest_gap_, std::chrono::duration_cast<Duration>(at - *last_));
  last_ = at;
  ++count_;
}

std::optional<Duration> HeartbeatCadence::SilenceLimit() const {
  if (count_ < 2) return std::nullopt;
  return std::clamp<Duration>(longest_gap_ * 3, kLeast, Syncer::kSilenceLimit);
}

}  // namespace robotsync
