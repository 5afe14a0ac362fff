// A watch stream left idle against a gRPC C++ server with its default
// settings (cloudsim, as any gRPC C++ server starts: a ping on a connection
// without data allowed once every 5 minutes, two pings sooner than that and
// the connection ends with GOAWAY "too_many_pings"), with the service's
// default KeepAlive, for an hour or as long as asked. No GOAWAY may come,
// and no stream may end but by the watchdog's hour of silence (a cloud
// that sends no heartbeats has its stream cancelled at the watchdog's
// first look, 30 minutes after it opened, and then every hour; the next
// opens 10 to 20 s later, and no global sync follows). A relay in front of
// the watch server counts what the link carried meanwhile, as the kernel
// counts it.
//
// With --freeze, the link dies without a word instead: the relay in front
// of the watch server (watch) or of the API server (api) freezes the
// connections it holds (neither reads nor writes them again, nor closes
// them), or with --drop an nftables rule drops every packet of those
// connections both ways; new connections pass. A change is made in the
// cloud at that moment, and the program tells how long the service took to
// open a new stream and to hold the change's row.
//
//   idle_hour [--minutes N]
//   idle_hour --freeze watch|api [--drop] [--keepalive DURATION]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include "cloudsim_process.h"
#include "fault_proxy.h"
#include "subprocess.h"
#include "syncd_launcher.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of one sample in a metrics file; -1 when it is not there.
long long Sample(const std::string& text, const std::string& sample) {
  const size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + 1 + sample.size() + 1);
}

std::string fmt(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", seconds);
  return text;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Options {
  int minutes = 60;
  std::string freeze;     // empty, "watch" or "api"
  bool drop = false;      // the packets dropped, rather than the relay frozen
  std::string keepalive;  // both channels'; empty: the default
};

// An nftables table of the program's own that drops every packet to and
// from the given client ports on loopback; removed when it goes.
class DroppedPorts {
 public:
  explicit DroppedPorts(const std::vector<int>& ports) {
    std::string rules = "add table inet " + std::string(kTable) + "\n" +
                        "add chain inet " + kTable + " out { type filter hook output priority 0 ; }\n";
    for (int p : ports) {
      rules += "add rule inet " + std::string(kTable) + " out tcp sport " + std::to_string(p) + " drop\n";
      rules += "add rule inet " + std::string(kTable) + " out tcp dport " + std::to_string(p) + " drop\n";
    }
    const std::string file = "/tmp/idle-hour-drop.nft";
    std::ofstream(file) << rules;
    ok_ = std::system(("nft -f " + file).c_str()) == 0;
  }
  ~DroppedPorts() {
    [[maybe_unused]] const int r = std::system(("nft delete table inet " + std::string(kTable)).c_str());
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kTable = "robot_sync_idle_hour";
  bool ok_ = false;
};

int Freeze(const Options& o, CloudSimProcess& cloud, FaultProxy& watch, FaultProxy& api,
           ScratchDatabase& db, BackgroundProcess& syncd) {
  const char* const kUuid = "dead1111-1111-4111-8111-111111111111";
  const auto frozen = Clock::now();
  FaultProxy& dying = o.freeze == "watch" ? watch : api;
  std::optional<DroppedPorts> dropped;
  if (o.drop) {
    dropped.emplace(dying.open_client_ports());
    if (!dropped->ok()) {
      std::printf("idle_hour: nft could not drop the packets\n");
      return 1;
    }
  } else {
    dying.FreezeOpenConnections();
  }
  // Nothing passes any more before the change is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The change's event goes out on the watch stream at once.
  cloud.Ok(std::string("put cron_task {\"uuid\":\"") + kUuid +
           "\",\"robot_id\":\"idle-robot\",\"name\":\"changed as the link died\",\"desc\":\"{}\"}");
  std::optional<double> new_stream, row;
  while ((!new_stream || !row) && Clock::now() - frozen < std::chrono::minutes(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double at = std::chrono::duration<double>(Clock::now() - frozen).count();
    if (!new_stream && std::atoi(cloud.Command("streams").c_str()) >= 2) new_stream = at;
    if (!row && !db.Query(std::string("SELECT 1 FROM cron_task WHERE uuid = '") + kUuid + "'").empty()) {
      row = at;
    }
    if (o.freeze == "api" && row) break;  // the watch stream lives on
  }
  std::printf("idle_hour: the %s connections %s, KeepAlive %s: ", o.freeze.c_str(),
              o.drop ? "dropping every packet" : "frozen",
              o.keepalive.empty() ? "at its default" : o.keepalive.c_str());
  if (o.freeze == "watch") {
    std::printf("a new watch stream after %s, ", new_stream ? fmt(*new_stream).c_str() : "none");
  }
  std::printf("the change's row after %s\n", row ? fmt(*row).c_str() : "none (20 minutes)");
  if (!row) std::printf("%s\n", syncd.Stderr().c_str());
  return row ? 0 : 1;
}

int Run(const Options& o) {
  const int minutes = o.minutes;
  const std::string dir = MakeTempDir("idle-hour");
  const TestCerts certs = SharedTestCerts();
  CloudSimProcess cloud(CLOUDSIM_PATH, certs.server_cert, certs.server_key,
                        {"--data", dir + "/cloud"});
  FaultProxy relay(cloud.address());
  FaultProxy api(cloud.api_address());
  if (!cloud.ok() || !relay.ok() || !api.ok()) {
    std::printf("idle_hour: cannot start cloudsim or the relay\n");
    return 1;
  }
  ScratchDatabase db;
  SyncdSetup setup = SyncdSetupFor(ROBOT_SYNCD_PATH, dir, cloud, db);
  setup.watch_address = "localhost:" + relay.address().substr(relay.address().rfind(':') + 1);
  setup.api_address = "localhost:" + api.address().substr(api.address().rfind(':') + 1);
  setup.identity = MakeTestIdentity(dir, "idle-robot", "mac-idle", "mac-idle@idle-robot");
  setup.ca_cert = certs.ca_cert;
  setup.s3_settings = WriteS3Settings(dir + "/s3.json", SharedTestS3Endpoint());
  const std::string metrics = dir + "/robot-syncd.prom";
  setup.extra_sections = "[metrics]\nTextfile = " + metrics + "\n";
  if (!o.keepalive.empty()) {
    setup.extra_sections += "[watch_server]\nKeepAlive = " + o.keepalive + "\n[api_server]\nKeepAlive = " +
                            o.keepalive + "\n";
  }
  std::unique_ptr<BackgroundProcess> syncd = StartSyncd(setup, WriteSyncdConfig(setup));
  if (!cloud.Ok("wait-streams 1 60")) {
    std::printf("idle_hour: the watch stream did not open:\n%s\n", syncd->Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  if (!o.freeze.empty()) return Freeze(o, cloud, relay, api, db, *syncd);
  const auto began = Clock::now();
  const uint64_t before = relay.carried().wire();
  std::printf("idle_hour: the watch stream idle for %d minutes against a server with gRPC's "
              "default ping settings, KeepAlive at its default\n", minutes);
  std::fflush(stdout);
  for (int m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_until(began + std::chrono::minutes(m));
    if (m % 10 == 0 || m == minutes) {
      std::printf("  %d min: %d streams opened, %llu bytes on the wire\n", m,
                  std::atoi(cloud.Command("streams").c_str()),
                  static_cast<unsigned long long>(relay.carried().wire() - before));
      std::fflush(stdout);
    }
  }
  const int streams = std::atoi(cloud.Command("streams").c_str());
  const std::string log = syncd->Stderr();
  const std::string text = Read(metrics);
  const size_t goaways = Count(log, "GOAWAY");
  const auto ended = [&text](const char* reason) {
    return std::max(0LL, Sample(text, std::string("robot_syncd_stream_ends_total{channel=\"watch\","
                                                  "reason=\"") + reason + "\"}"));
  };
  long long other_ends = 0;
  for (const char* reason : {"server", "keepalive", "link_change", "error"}) other_ends += ended(reason);
  const long long listings = static_cast<long long>(Count(cloud.Command("requests"), "\n"));
  const uint64_t carried = relay.carried().wire() - before;
  std::printf("\nidle_hour: %d minutes: %zu GOAWAY; watch streams ended by the hour's silence %lld, "
              "otherwise %lld; %d opened in all; %lld listings in all (the start-up's included); "
              "%llu bytes on the wire (%.0f a minute)\n",
              minutes, goaways, ended("silence"), other_ends, streams, listings,
              static_cast<unsigned long long>(carried), static_cast<double>(carried) / minutes);
  const bool ok = goaways == 0 && other_ends == 0;
  std::printf("%s\n", ok ? "met:    0 GOAWAY, and no stream ended but by the watchdog's hour"
                          : "MISSED: a GOAWAY, or a stream that ended otherwise");
  if (!ok) std::printf("%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  syncd.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace robotsync::testing

int main(int argc, char** argv) {
  robotsync::testing::Options o;
  bool ok = true;
  for (int i = 1; ok && i < argc; i += 2) {
    if (i + 1 >= argc && std::string(argv[i]) != "--drop") {
      ok = false;
      break;
    }
    const std::string flag = argv[i];
    if (flag == "--minutes") {
      o.minutes = std::atoi(argv[i + 1]);
    } else if (flag == "--freeze") {
      o.freeze = argv[i + 1];
    } else if (flag == "--keepalive") {
      o.keepalive = argv[i + 1];
    } else if (flag == "--drop") {
      o.drop = true;
      --i;  // a flag without a value
    } else {
      ok = false;
    }
  }
  if (!ok || o.minutes < 1 || (!o.freeze.empty() && o.freeze != "watch" && o.freeze != "api")) {
    std::fprintf(stderr, "usage: %s [--minutes N]\n       %s --freeze watch|api [--drop] [--keepalive DURATION]\n",
                 argv[0], argv[0]);
    return 2;
  }
  return robotsync::testing::Run(o);
}
