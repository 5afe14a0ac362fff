#include "service/start.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commit.h"
#include "common/error_codes.h"
#include "common/file_util.h"
#include "common/thread_name.h"
#include "config/command_line.h"
#include "config/conf.h"
#include "identity/robot.h"
#include "link/link_policy.h"
#include "link/metered_watch.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "pull/api_client.h"
#include "pull/map_pruner.h"
#include "pull/pull_registry.h"
#include "s3/s3_client.h"
#include "service/check.h"
#include "service/service_notifier.h"
#include "service/syncer.h"
#include "service/verify.h"
#include "images/scrub.h"
#include "store/store.h"

namespace robotsync {
namespace {

// The service's parts, built once by RunService in the order of the steps
// below. RunService never returns once they exist, so they last as long as
// the process.
struct Service {
  explicit Service(Clock& c)
      : clock(c),
        engine_life(c),
        watch_life(c),
        notifier(c, engine_life, watch_life),
        duties(c),
        metrics(ROBOT_SYNC_VERSION, ROBOT_SYNC_COMMIT) {}

  Clock& clock;
  Config config;
  Liveness engine_life;
  Liveness watch_life;
  ServiceNotifier notifier;  // readiness, the watchdog and the status line
  Timetable duties;          // the notifier's beat and the engine's hourly tick
  std::jthread supervisor;   // runs the duties
  metrics::Metrics metrics;
  std::unique_ptr<metrics::TextfileWriter> metricsFile;  // none without [metrics] Textfile
  std::jthread metricsWriter;                             // runs metricsFile
  std::unique_ptr<MysqlPool> pool;
  std::unique_ptr<Database> db;
  std::optional<RobotInitConfig> robotInitConfig;  // the verified identity, or none
  std::unique_ptr<ApiServerClient> api;
  // The link's state, from NetworkManager, for the downloads.
  std::unique_ptr<LinkPolicy> link;
  std::unique_ptr<MeteredWatch> meteredWatch;
  std::jthread linkWatch;  // runs meteredWatch
  std::unique_ptr<s3::S3Downloader> downloader;
  std::unique_ptr<PullEngine> engine;
  std::unique_ptr<MapPruner> pruner;  // none unless [map_path] PruneDeleted
  PullCommandRegistry pullCommandRegistry;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<Scrubber> scrubber;  // none with [map_path] ScrubInterval 0
  std::jthread scrubs;                 // runs scrubber
  std::jthread reloads;                // takes SIGHUP
  SteadyTime globalSyncBegan{};        // of the sync under way; engine thread only
};

// The object-storage settings are read again whenever the file changed, so
// a later edit takes effect without a restart. A file that is already
// malformed at start-up, or no settings file at all (no regular file, or
// too large), is a configuration error; a missing one only costs the
// downloads until it appears. Returns the keys of the file that still
// hold the sample's placeholders.
std::vector<std::string> CheckObjectStorageSettings(const std::string& path,
                                                    const Credentials& credentials) {
  if (path.empty()) return {};
  Result<s3::Settings> settings = s3::LoadSettings(path);
  if (settings.ok()) {
    s3::UseCredentials(credentials, &settings.value);
    std::vector<std::string> keys;
    for (const std::string& key : s3::Placeholders(settings.value)) keys.push_back(path + " " + key);
    return keys;
  }
  if (settings.error.Is(ErrorKind::kBadSettings)) {
    log::Fatalf("ErrorCode: %d, %v", kErrorCodeConfig, settings.error);
  }
  log::Errorf("%v", settings.error);
  return {};
}

// A configuration that cannot be used ends the process. One still holding
// the sample's placeholders ends it too, with one line that says what to
// edit, and an exit status that the unit does not restart.
void LoadConfiguration(Service& s, const std::string& path) {
  if (const ConfigFailure failed = SetConfig(path, &s.config); failed.error) {
    if (failed.section.empty()) {
      log::Fatalf("ErrorCode: %d, config Setup, fail to parse '%s': %v", kErrorCodeConfig, path,
                  failed.error);
    }
    log::Fatalf("ErrorCode: %d, Cfg.MapTo %s err: %v", kErrorCodeConfig, failed.section,
                failed.error);
  }
  std::string keys;
  const auto name = [&keys](const std::string& key) { keys += (keys.empty() ? "" : ", ") + key; };
  for (const SettingKey& key : Placeholders(s.config)) name(key.Named());
  for (const std::string& key :
       CheckObjectStorageSettings(s.config.ObjectStorage.ConfigFile, s.config.credentials)) {
    name(key);
  }
  if (keys.empty()) return;
  log::Errorf("ErrorCode: %d, not configured: these settings are still the sample's: %s; edit "
              "them (robot-syncd -check tells what else is missing), then start the service",
              kErrorCodeConfig, keys);
  std::exit(kExitNotConfigured);
}

void StartNotifier(Service& s) {
  s.notifier.Schedule(s.duties);
  s.supervisor = std::jthread([&s](std::stop_token stop) {
    NameThisThread("rs-duties");
    s.duties.Run(stop);
  });
}

// The metrics file, when the configuration names one.
void StartMetrics(Service& s) {
  if (s.config.Metrics.Textfile.empty()) return;
  s.metricsFile = std::make_unique<metrics::TextfileWriter>(s.clock, s.metrics, s.config.Metrics.Textfile);
  s.metricsWriter = std::jthread([&s](std::stop_token stop) {
    NameThisThread("rs-metrics");
    s.metricsFile->Run(stop);
  });
}

// Asks for a write of the metrics file now, when there is one.
void WriteMetricsSoon(Service& s) {
  if (s.metricsFile) s.metricsFile->Poke();
}

metrics::RecordType MetricsType(const std::string& type) {
  return type == kWorkMapKey ? metrics::RecordType::kWorkMap : metrics::RecordType::kCronTask;
}

// Returns once the database answers.
void OpenDatabase(Service& s) {
  const DBConf& db = s.config.DBConf;
  s.notifier.Starting("waiting for the database at " + db.Host);
  s.pool = Setup(DbWait::kUntilReady, DbSettings{db.User, db.Password, db.Host, db.Name}, s.clock).value;
  s.db = std::make_unique<Database>(s.clock, *s.pool);
  s.metrics.ShowRowsWritten([&db = *s.db](metrics::RecordType type) {
    return type == metrics::RecordType::kWorkMap ? db.rows_written().work_map()
                                                 : db.rows_written().cron_task();
  });
}

// A forged identity ends the process; without one, the service keeps only
// records with an empty robot ID.
void LoadIdentity(Service& s) {
  if (Result<IdentityStatus> checked = SetupRobotInitConfig(false, &s.robotInitConfig, s.clock); checked.error) {
    if (checked.value == IdentityStatus::kRejected) {
      log::Panicf("ErrorCode: %d, %v", kErrorCodeStartUp, checked.error);
    }
    log::Errorf("init robot config fail,err is %s", checked.error);
  }
  s.metrics.IdentityPresent(s.robotInitConfig.has_value());
}

std::string RobotId(const Service& s) {
  return s.robotInitConfig ? s.robotInitConfig->robotid() : "";
}

void BuildPulls(Service& s) {
  ChannelOptions channel;
  channel.keepalive = KeepAliveOf(s.config.ApiServer).value;  // checked with the configuration
  s.api = std::make_unique<ApiServerClient>(
      s.config.ApiServer.Address, kCaBundlePath, s.clock, channel,
      [&s](StreamEnd end) { s.metrics.StreamEnded(metrics::Metrics::Channel::kApi, end); });
  const MeteredSettings metered = MeteredOf(s.config.MapPath).value;  // checked with the configuration
  s.link = std::make_unique<LinkPolicy>(metered.mode, metered.bytes_per_second);
  s.downloader = std::make_unique<s3::S3Downloader>(s.config.ObjectStorage.ConfigFile, s.clock,
                                                    s.link.get(), s.config.credentials);
  auto deps = std::make_shared<PullDeps>();
  deps->api = s.api.get();
  deps->store = s.db.get();
  deps->robot_id = RobotId(s);
  deps->map_dir = s.config.MapPath.Dir;
  // Both checked with the configuration.
  deps->keep_free = KeepFreeOf(s.config.MapPath).value;
  if (PruneDeletedOf(s.config.MapPath).value) {
    s.pruner = std::make_unique<MapPruner>(s.config.MapPath.Dir, *s.db, &s.metrics);
    deps->pruner = s.pruner.get();
  }
  deps->downloader = s.downloader.get();
  deps->link = s.link.get();
  deps->clock = &s.clock;
  deps->metrics = &s.metrics;
  s.pullCommandRegistry = MakePullCommandRegistry(std::move(deps));
}

// The watch stream and the pull engine, reporting to the notifier and the
// metrics.
void BuildSyncer(Service& s) {
  SyncerOptions options;
  options.robot_id = RobotId(s);
  options.channel.keepalive = KeepAliveOf(s.config.WatchServer).value;  // checked with the configuration
  options.liveness = &s.watch_life;
  options.on_started = [&s] { s.notifier.Ready(); };
  options.on_watch_open = [&s] {
    s.notifier.WatchConnected();
    s.metrics.WatchOpened();
    WriteMetricsSoon(s);
  };
  options.on_watch_end = [&s](const Error& why, StreamEnd end) {
    s.notifier.WatchEnded(why, end);
    s.metrics.WatchEnded();
    s.metrics.StreamEnded(metrics::Metrics::Channel::kWatch, end);
    if (why) s.metrics.ErrorAt(s.clock.NowUnix());
    WriteMetricsSoon(s);
  };
  options.on_event = [&s](const WatchEvent& e) {
    s.metrics.EventHanded(e.eventtype() == robot_api_server::EventFullUpdate);
  };
  s.engine = std::make_unique<PullEngine>(s.clock, s.pullCommandRegistry);
  // CheckConfig has read it before.
  const Duration resync = ResyncIntervalOf(s.config.Sync).value;
  s.engine->SetResyncInterval(resync);
  s.metrics.ShowResync(resync, [&engine = *s.engine] { return engine.SinceLastGlobalSync(); });
  s.syncer = std::make_unique<Syncer>(s.clock, *s.engine, std::move(options));

  EngineHooks hooks;
  hooks.liveness = &s.engine_life;
  hooks.global_sync_started = [&s] { s.globalSyncBegan = s.clock.Steady(); };
  hooks.global_sync_waits = [&s](Duration wait) { s.notifier.NextTryIn(wait); };
  hooks.global_sync_done = [&s](const Error& e) {
    s.notifier.GlobalSyncDone(e);
    s.metrics.FullSyncDone(e.ok(), s.clock.NowUnix(),
                           std::chrono::duration_cast<Duration>(s.clock.Steady() - s.globalSyncBegan));
    if (e) s.metrics.ErrorAt(s.clock.NowUnix());
    if (e.Is(ErrorKind::kConnection)) s.metrics.ConnectionFailed(e.peer());
    WriteMetricsSoon(s);
  };
  hooks.pull_failed = [&s](const Error& e) {
    s.notifier.PullFailed(e);
    s.metrics.ErrorAt(s.clock.NowUnix());
    if (e.Is(ErrorKind::kConnection)) s.metrics.ConnectionFailed(e.peer());
  };
  hooks.pull_done = [&s](const std::string& type, const Error& e) {
    s.metrics.PullDone(MetricsType(type), e.ok());
  };
  hooks.server_pushback = [&s](const Pushback& p) {
    s.metrics.ServerPushback(p.source == Pushback::Source::kObjectStorage);
  };
  PullEngine& engine = *s.engine;
  engine.SetHooks(std::move(hooks));
  s.notifier.ShowQueue(engine);
  s.metrics.ShowQueue([&engine] { return engine.waitListSize(); });
}

// A map fetched again by an event of its own, as if the cloud had sent it.
void PullMapAgain(Service& s, const std::string& map_uuid, const char* who) {
  auto event = std::make_shared<WatchEvent>();
  event->set_eventtype(robot_api_server::EventIncrementalUpdate);
  event->set_table(kWorkMapTable);
  event->set_uuid(map_uuid);
  if (Error err = s.engine->AddToPullList(std::move(event))) log::Errorf("%s: %v", who, err);
}

// The link's state from NetworkManager, on a thread of its own: shown in the
// metrics (written at once) and the status line; the maps whose images
// waited for an unmetered link are fetched once it is. Start-up waits a
// moment for the first look, so that no download begins on a link that is
// metered from the start.
void StartLinkWatch(Service& s) {
  s.link->SetChangeHook([&s](bool metered, std::vector<std::string> owed) {
    s.metrics.LinkMetered(metered);
    WriteMetricsSoon(s);
    s.notifier.LinkChanged();
    if (!owed.empty()) {
      log::Infof("link: unmetered: the images of %d maps that waited are fetched", owed.size());
    }
    for (const std::string& map : owed) PullMapAgain(s, map, "link");
  });
  s.notifier.ShowLink(*s.link);
  s.meteredWatch = std::make_unique<MeteredWatch>(*s.link, s.clock);
  // A new path under the connections: both are made anew at once rather
  // than trusted until a keepalive goes unanswered.
  s.meteredWatch->OnLinkChange([&s](const std::string& why) {
    log::Infof("link: %s: the cloud connections are made anew", why);
    s.syncer->LinkChanged();
    s.api->LinkChanged();
  });
  s.linkWatch = std::jthread([&s](std::stop_token stop) {
    NameThisThread("rs-link");
    s.meteredWatch->Run(stop);
  });
  s.meteredWatch->WaitForFirstLook(std::chrono::seconds(2));
}

// The scrub of the map images, on a thread of its own at its own rate; a
// damaged image's map is fetched again by an event of its own.
void StartScrub(Service& s) {
  const ScrubSettings scrub = ScrubOf(s.config.MapPath).value;  // checked with the configuration
  if (scrub.interval <= Duration::zero()) return;
  Scrubber::Hooks hooks;
  hooks.repair = [&s](const UUID& map) { PullMapAgain(s, map.String(), "scrub"); };
  hooks.counted = [&s](ScrubResult r) { s.metrics.ImageScrubbed(r); };
  s.scrubber = std::make_unique<Scrubber>(s.clock, s.config.MapPath.Dir, scrub.interval,
                                          scrub.bytes_per_second, std::move(hooks));
  s.scrubs = std::jthread([&s](std::stop_token stop) {
    NameThisThread("rs-scrub");
    s.scrubber->Run(stop);
  });
}

// systemctl reload sends SIGHUP: it asks for a global sync now, through
// the engine's own request, and never ends the process. SIGHUP is blocked
// in every thread (see RunService) and taken here, so a signal that comes
// before this thread runs waits for it. The thread sleeps until a signal
// comes (an idle robot's threads do not wake for nothing); its stop is a
// SIGHUP of its own, sent to this thread alone.
void StartReloads(Service& s) {
  s.reloads = std::jthread([&s](std::stop_token stop) {
    NameThisThread("rs-reloads");
    const pthread_t self = ::pthread_self();
    const std::stop_callback wake(stop, [self] { ::pthread_kill(self, SIGHUP); });
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    while (!stop.stop_requested()) {
      if (::sigwaitinfo(&hup, nullptr) != SIGHUP || stop.stop_requested()) continue;
      s.notifier.Reloading();
      s.engine->RequestGlobalSync("SIGHUP");
      s.notifier.Reloaded();
    }
  });
}

}  // namespace

int RunService(int argc, char** argv) {
  // A closed standard output or error is a failed write, never the end.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "robot-syncd";
  const CommandLine cl =
      ParseCommandLine(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (cl.status == CommandLine::Status::kVersion) {
    WriteToStdout(std::string("robot-syncd ") + ROBOT_SYNC_VERSION + " (commit " + ROBOT_SYNC_COMMIT +
                  ")\n");
    return 0;
  }
  if (cl.status != CommandLine::Status::kOk) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, cl.message.data(), cl.message.size());
    return cl.exit_code();
  }
  log::ConfigureFromEnvironment();
  if (cl.check) return RunChecks(cl.config_path);
  if (cl.verify) return RunVerify(cl.config_path);

  // Blocked before any thread starts, so that every thread inherits it and
  // only StartReloads takes it.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);

  Service service(SystemClock::Get());
  service.metrics.Started(service.clock.NowUnix());
  LoadConfiguration(service, cl.config_path);
  StartNotifier(service);
  StartMetrics(service);
  OpenDatabase(service);
  LoadIdentity(service);
  BuildPulls(service);
  BuildSyncer(service);
  StartLinkWatch(service);
  StartReloads(service);
  StartScrub(service);
  service.notifier.Starting("connecting to the watch server");
  if (Error err = service.syncer->Initialize(service.config)) {
    log::Panicf("ErrorCode: %d, %v", kErrorCodeStartUp, err);
  }
  // The engine's status line and wake-up, every hour from its start.
  service.duties.Add(PullEngine::kTickerPeriod, [&engine = *service.engine] { engine.HourlyTick(); });
  if (const Duration resync = service.engine->resync_interval(); resync > Duration::zero()) {
    service.duties.Add(PullEngine::ResyncCheckPeriod(resync),
                       [&engine = *service.engine] { engine.ResyncIfDue(); });
  }
  service.syncer->Start();
}

}  // namespace robotsync
