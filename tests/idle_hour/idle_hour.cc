// A watch stream left idle against a gRPC C++ server with its default
// settings (cloudsim, as any gRPC C++ server starts: a ping on a connection
// without data allowed once every 5 minutes, two pings sooner than that and
// the connection ends with GOAWAY "too_many_pings"), with the service's
// default KeepAlive, for an hour or as long as asked. The stream must stay
// the one it was: no GOAWAY, no stream ended, no reconnect. A relay in
// front of the watch server counts what the link carried meanwhile (the
// pings), as the kernel counts it.
//
//   idle_hour [--minutes N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int Run(int minutes) {
  const std::string dir = MakeTempDir("idle-hour");
  const TestCerts certs = SharedTestCerts();
  CloudSimProcess cloud(CLOUDSIM_PATH, certs.server_cert, certs.server_key,
                        {"--data", dir + "/cloud"});
  FaultProxy relay(cloud.address());
  if (!cloud.ok() || !relay.ok()) {
    std::printf("idle_hour: cannot start cloudsim or the relay\n");
    return 1;
  }
  ScratchDatabase db;
  SyncdSetup setup = SyncdSetupFor(ROBOT_SYNCD_PATH, dir, cloud, db);
  setup.watch_address = "localhost:" + relay.address().substr(relay.address().rfind(':') + 1);
  setup.identity = MakeTestIdentity(dir, "idle-robot", "mac-idle", "mac-idle@idle-robot");
  setup.ca_cert = certs.ca_cert;
  setup.s3_settings = WriteS3Settings(dir + "/s3.json", SharedTestS3Endpoint());
  const std::string metrics = dir + "/robot-syncd.prom";
  setup.extra_sections = "[metrics]\nTextfile = " + metrics + "\n";
  std::unique_ptr<BackgroundProcess> syncd = StartSyncd(setup, WriteSyncdConfig(setup));
  if (!cloud.Ok("wait-streams 1 60")) {
    std::printf("idle_hour: the watch stream did not open:\n%s\n", syncd->Stderr().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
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
  long long ends = 0;
  for (const char* reason : {"server", "keepalive", "silence", "link_change", "error"}) {
    ends += std::max(0LL, Sample(text, std::string("robot_syncd_stream_ends_total{channel=\"watch\","
                                                   "reason=\"") + reason + "\"}"));
  }
  const uint64_t carried = relay.carried().wire() - before;
  std::printf("\nidle_hour: %d minutes: %zu GOAWAY, %lld watch streams ended, %d opened in all, "
              "%llu bytes on the wire (%.0f a minute)\n",
              minutes, goaways, ends, streams, static_cast<unsigned long long>(carried),
              static_cast<double>(carried) / minutes);
  const bool ok = goaways == 0 && ends == 0 && streams == 1;
  std::printf("%s\n", ok ? "met:    0 GOAWAY, the stream stayed open" : "MISSED: the stream did not stay open");
  if (!ok) std::printf("%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  syncd.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace robotsync::testing

int main(int argc, char** argv) {
  int minutes = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--minutes") {
      minutes = std::atoi(argv[i + 1]);
    } else {
      minutes = -1;
    }
  }
  if (argc % 2 == 0 || minutes < 1) {
    std::fprintf(stderr, "usage: %s [--minutes N]\n", argv[0]);
    return 2;
  }
  return robotsync::testing::Run(minutes);
}
