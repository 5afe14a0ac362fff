#include "service/start.h"

#include <unistd.h>

#include <csignal>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/error_codes.h"
#include "config/command_line.h"
#include "config/conf.h"
#include "identity/robot.h"
#include "log/log.h"
#include "pull/pull_registry.h"
#include "s3/s3_client.h"
#include "service/check.h"
#include "service/service_notifier.h"
#include "service/syncer.h"
#include "store/store.h"

namespace robotsync {
namespace {

// The object-storage settings are read again for every download, so a
// later edit takes effect without a restart. A file that is already
// malformed at start-up is a configuration error; a missing one only costs
// the downloads until it appears.
void CheckObjectStorageSettings(const std::string& path) {
  if (path.empty()) return;
  Result<s3::Settings> settings = s3::LoadSettings(path);
  if (settings.ok()) return;
  if (settings.error.Is(ErrorKind::kBadSettings)) {
    log::Fatalf("ErrorCode: %d, %v", kErrorCodeConfig, settings.error);
  }
  log::Errorf("%v", settings.error);
}

}  // namespace

int RunService(int argc, char** argv) {
  // A closed standard output or error is a failed write, never the end.
  std::signal(SIGPIPE, SIG_IGN);
  log::ConfigureFromEnvironment();

  const std::string program = argc > 0 ? argv[0] : "robot-syncd";
  const CommandLine cl =
      ParseCommandLine(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (cl.status != CommandLine::Status::kOk) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, cl.message.data(), cl.message.size());
    return cl.exit_code();
  }

  if (cl.check) return RunChecks(cl.config_path);

  if (const ConfigFailure failed = SetConfig(cl.config_path); failed.error) {
    if (failed.section.empty()) {
      log::Fatalf("ErrorCode: %d, config Setup, fail to parse '%s': %v", kErrorCodeConfig,
                  cl.config_path, failed.error);
    }
    log::Fatalf("ErrorCode: %d, Cfg.MapTo %s err: %v", kErrorCodeConfig, failed.section,
                failed.error);
  }
  CheckObjectStorageSettings(ProcessConfig().ObjectStorage.ConfigFile);

  // systemd's side: readiness, the watchdog and the status line.
  Clock& clock = SystemClock::Get();
  static Liveness engine_life(clock);
  static Liveness watch_life(clock);
  static std::atomic<PullEngine*> engine{nullptr};
  static ServiceNotifier notifier(clock, engine_life, watch_life, [] {
    PullEngine* e = engine.load();
    return e != nullptr ? e->waitListSize() : 0;
  });
  static std::jthread supervisor([](std::stop_token stop) { notifier.Run(stop); });

  const DBConf& db = ProcessConfig().DBConf;
  notifier.Starting("waiting for the database at " + db.Host);
  // Waiting, Setup returns only once the database answers.
  [[maybe_unused]] const Error waited =
      Setup(true, DbSettings{db.User, db.Password, db.Host, db.Name});

  if (Result<IdentityStatus> identity = SetupRobotInitConfig(false); identity.error) {
    if (identity.value == IdentityStatus::kRejected) {
      log::Panicf("ErrorCode: %d, %v", kErrorCodeStartUp, identity.error);
    }
    log::Errorf("init robot config fail,err is %s", identity.error);
  }

  auto deps = std::make_shared<PullDeps>();
  const Config& config = ProcessConfig();
  deps->api = [&config] { return GetApiServerClient(config.ApiServer.Address, kCaBundlePath); };
  deps->store = ProcessDatabase();
  deps->robot_id = LocalRobotId;
  deps->map_dir = config.MapPath.Dir;
  static s3::S3Downloader downloader(config.ObjectStorage.ConfigFile);
  deps->downloader = &downloader;
  InitPullCommandRegistry(deps);

  SyncerOptions options;
  options.robot_id = LocalRobotId;
  options.liveness = &watch_life;
  options.on_started = [] { notifier.Ready(); };
  options.on_watch_open = [] { notifier.WatchConnected(); };
  options.on_watch_end = [](const Error& why) { notifier.WatchEnded(why); };
  static Syncer syncer(clock, pullCommandRegistry(), options);
  EngineHooks hooks;
  hooks.liveness = &engine_life;
  hooks.global_sync_done = [](const Error& e) { notifier.GlobalSyncDone(e); };
  hooks.pull_failed = [](const Error& e) { notifier.PullFailed(e); };
  syncer.pullPlanner().SetHooks(std::move(hooks));
  engine = &syncer.pullPlanner();
  notifier.Starting("connecting to the watch server");
  if (Error err = syncer.Initialize(ProcessConfig())) {
    log::Panicf("ErrorCode: %d, %v", kErrorCodeStartUp, err);
  }
  syncer.Start();
}

}  // namespace robotsync
