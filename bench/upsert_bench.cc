// Upserts per second: 5,000 new cron tasks, then 5,000 updates of them,
// through Database::UpSertOneCronTask and through a minimal loop written
// directly against Connector/C issuing the same statements.
//
//   upsert_bench HOST:PORT USER PASSWORD DATABASE
// The database must hold an empty cron_task table (schema/schema.sql).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "direct_loop.h"
#include "log/log.h"
#include "store/store.h"

namespace robotsync {
namespace {

// Sizes both task vectors and is also the numerator of the rate in run, so a timed body has to
// make exactly this many upserts for its figure to be right.
constexpr int kRecords = 5000;
using BenchClock = std::chrono::steady_clock;

double Seconds(BenchClock::time_point since) {
  return std::chrono::duration<double>(BenchClock::now() - since).count();
}

// Each call draws a fresh UUID, so the two sets stay distinct rows even though their CronTime
// values repeat.
CronTask Task(int i, const std::string& name) {
  CronTask t;
  t.UUID = UUID::NewV4();
  t.Name = name + std::to_string(i);
  t.RobotID = "robot-bench";
  t.Desc = R"({"zones":[1,2,3]})";
  t.CronTime = i;
  t.IsActive = 1;
  return t;
}

}  // namespace
}  // namespace robotsync

int main(int argc, char** argv) {
  using namespace robotsync;
  if (argc != 5) {
    std::fprintf(stderr, "usage: upsert_bench HOST:PORT USER PASSWORD DATABASE\n");
    return 2;
  }
  log::ConfigureFromEnvironment();
  // The order differs from the command line: HOST:PORT is argv[1] but goes in third, after user
  // and password.
  const DbSettings settings{argv[2], argv[3], argv[1], argv[4]};

  MysqlPool pool(settings);
  Database store(SystemClock::Get(), pool);
  std::vector<CronTask> a, b;
  // Both sets are built before any clock starts, which keeps UUID and string creation out of the
  // timings.
  for (int i = 0; i < kRecords; ++i) a.push_back(Task(i, "service "));
  for (int i = 0; i < kRecords; ++i) b.push_back(Task(i, "direct "));

  // Returns the rate as well as printing it, for the ratios at the end; 5,000 upserts in 2.5 s
  // give 2000.
  auto run = [&](const char* what, auto&& body) {
    const auto t0 = BenchClock::now();
    body();
    const double s = Seconds(t0);
    std::printf("%-28s %8.0f upserts/s  (%.2f s)\n", what, kRecords / s, s);
    return kRecords / s;
  };

  DirectLoop direct(settings);
  const double store_insert = run("store: insert", [&] {
    for (auto& t : a) {
      // The comma expression prints the error first, then yields 1 as the exit status.
      if (Error e = store.UpSertOneCronTask(t)) std::exit((std::fprintf(stderr, "%s\n", e.text().c_str()), 1));
    }
  });
  const double direct_insert = run("direct: insert", [&] {
    for (auto& t : b) direct.UpSert(t, true);
  });
  // Only the name changes, outside the timed part, so the second pass carries new data for the
  // same tasks.
  for (auto& t : a) t.Name += " v2";
  for (auto& t : b) t.Name += " v2";
  const double store_update = run("store: update", [&] {
    for (auto& t : a) {
      if (Error e = store.UpSertOneCronTask(t)) std::exit((std::fprintf(stderr, "%s\n", e.text().c_str()), 1));
    }
  });
  const double direct_update = run("direct: update", [&] {
    for (auto& t : b) direct.UpSert(t, false);
  });
  // These are ratios of rates, so above 1 means the store was faster: 1800 against 2000 prints
  // 0.90.
  std::printf("store/direct: insert %.2f, update %.2f\n", store_insert / direct_insert,
              store_update / direct_update);
  return 0;
}
