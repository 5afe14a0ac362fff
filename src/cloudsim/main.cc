// cloudsim: the fake cloud for tests and the demo. See the README.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cloudsim/cloudsim.h"
#include "cloudsim/control.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cloudsim --cert FILE --key FILE [--data DIR] [--port N] [--api-port N]\n"
               "                [--control-port N] [--min-ping-interval-ms N]\n"
               "                [--max-ping-strikes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  robotsync::cloudsim::CloudSimOptions options;
  int control_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option is a pair, so a last argument with no value after it, such as a lone --help,
    // ends in the usage text and status 2 before its name is looked at.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--port") {
      options.port = std::stoi(value);
    } else if (arg == "--api-port") {
      options.api_port = std::stoi(value);
    } else if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--control-port") {
      control_port = std::stoi(value);
    } else if (arg == "--min-ping-interval-ms") {
      options.min_ping_interval_ms = std::stoi(value);
    } else if (arg == "--max-ping-strikes") {
      options.max_ping_strikes = std::stoi(value);
    } else {
      return Usage();
    }
  }
  // The certificate and key are required; an empty value counts as missing.
  if (options.cert_file.empty() || options.key_file.empty()) return Usage();

  robotsync::cloudsim::CloudSim sim(options);
  if (!sim.ok()) {
    std::fprintf(stderr, "cloudsim: %s\n", sim.error().c_str());
    return 1;
  }
  // Declared after sim and so destroyed before it: the handler keeps a reference to sim, which
  // must outlive the server that calls it.
  robotsync::cloudsim::ControlServer control(
      [&sim](const std::string& line) { return sim.Command(line); });
  const int cport = control.Listen(control_port);
  if (cport < 0) {
    std::fprintf(stderr, "cloudsim: cannot listen for control on port %d\n", control_port);
    return 1;
  }
  // Tells whoever started the program which ports are in use, since control port 0 lets the system
  // choose one. The flush is needed because stdout to a pipe is fully buffered, and the lines
  // would otherwise stay unseen while the program waits below.
  std::printf("grpc %d\napi %d\ncontrol %d\n", sim.port(), sim.api_port(), cport);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
