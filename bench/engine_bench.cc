// Events per second through PullEngine::AddToPullList while the engine is
// busy running pulls (each takes 1 ms), as the event consumer calls it. Log
// lines are formatted and counted as in the service, then discarded.
//
//   engine_bench [EVENTS]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "log/log.h"
#include "pull/pull_engine.h"

namespace robotsync {
namespace {

// A pull that needs no network: it sleeps and succeeds. Make returns the same type, so commands
// created from a registered one sleep as well.
class BusyCommand final : public PullCommand {
 public:
  BusyCommand(std::string key, WatchEventPtr event) : PullCommand(std::move(key), std::move(event)) {}
  Error GetResource() const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error::Ok();
  }

 protected:
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override {
    return std::make_shared<BusyCommand>(std::move(key), std::move(event));
  }
};

}  // namespace
}  // namespace robotsync

int main(int argc, char** argv) {
  using namespace robotsync;
  const int events = argc > 1 ? std::atoi(argv[1]) : 200000;
  log::ConfigureFromEnvironment();
  log::L().SetOutput(std::make_shared<log::DiscardOutput>());

  // These two entries serve as prototypes, hence the empty key and null event.
  const PullCommandRegistry registry = {{kWorkMapKey, std::make_shared<BusyCommand>("", nullptr)},
                                        {kCronTaskKey, std::make_shared<BusyCommand>("", nullptr)}};
  PullEngine engine(SystemClock::Get(), registry);
  engine.Initialize();
  std::stop_source stop;
  // The thread holds references to engine and stop, so it must be joined before either goes out of
  // scope.
  std::thread engine_thread([&] { engine.RunForever(stop.get_token()); });

  // Events are built before the clock starts, which keeps their allocation out of the measured
  // time.
  std::vector<WatchEventPtr> prepared;
  prepared.reserve(events);
  for (int i = 0; i < events; ++i) {
    auto e = std::make_shared<WatchEvent>();
    e->set_seq(i);
    e->set_eventtype(robot_api_server::EventIncrementalUpdate);
    e->set_table(i % 2 ? "cloud_work_map" : "cloud_cron_task");
    // There are 500 distinct uuids, and the sum always has twelve digits. As 500 is even, a uuid
    // keeps to one table: events 1 and 501 share a uuid and both name cloud_work_map. The default
    // 200000 events repeat each uuid 400 times.
    e->set_uuid("6ba7b810-9dad-11d1-80b4-" + std::to_string(100000000000 + i % 500));
    prepared.push_back(std::move(e));
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : prepared) {
    // A refused event is printed but still counts in the rate.
    if (Error err = engine.AddToPullList(e)) std::fprintf(stderr, "%s\n", err.text().c_str());
  }
  // Covers only the calls handing events over, not the pulls they lead to.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The engine is still running here, so both sizes are momentary readings.
  std::printf("%d events in %.3f s: %.0f events/s through AddToPullList (wait list %zu, ticks %zu)\n",
              events, s, events / s, engine.waitListSize(), engine.pendingTicks());
  // The stop request has to come before the join, which waits for RunForever to return.
  stop.request_stop();
  engine_thread.join();
  return 0;
}
