// The whole service measured from outside, each figure next to a reference
// measured in the same run on the same peers:
//
//   - full sync of N cron tasks at start-up (records/s over the sync, from
//     the service's readiness to its end; peak RSS), against the direct
//     Connector/C loop of per-record autocommitted statements, the
//     database's own limit (grouped SQL in transactions: grouped_limit.h)
//     and the listing read by a minimal gRPC client;
//   - full sync of work maps with three small images each, against a libcurl
//     loop that flushes and renames each file, and one curl command fetching
//     the same objects;
//   - robot-syncd -verify over N cron tasks (time, peak RSS), against the
//     full sync that wrote them;
//   - the scrub's read rate over the images of M maps, against the rate it
//     was given;
//   - a 24 MiB map image over a link that drops every 4 MiB (time, and
//     bytes crossing it), against the same link uncut; a 16 MiB image under
//     a cap of 2 MiB/s, against the cap;
//   - watch events received and acknowledged per second, against a minimal
//     gRPC client; event-to-row latency with the engine idle, against one
//     GetResources call and one upsert by a minimal client;
//   - start-up to the first finished full sync, from the exec of the
//     service's program (empty cloud, 100 records);
//   - resident size after start-up against a minimal gRPC TLS client, under
//     10 events a second, and CPU and context switches while idle.
//
//   sync_bench [--records N,N,...] [--slow-records N,N,...] [--maps N]
//              [--events N] [--latency N] [--startups N] [--steady SECONDS]
//              [--idle SECONDS] [--verify N] [--scrub MAPS]
//              [--sections full,slow,maps,links,verify,scrub,startup,events]
//
// Needs root (the service runs in a mount namespace holding the test
// identity and authority) and the peers in ROBOT_SYNC_TEST_DB_HOST, _USER,
// _PASSWORD and ROBOT_SYNC_TEST_S3_ENDPOINT; a second MariaDB server whose
// fsync is slowed may be named in ROBOT_SYNC_BENCH_SLOW_DB_HOST (same
// account). scripts/bench starts them all.

#include <curl/curl.h>
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <mysql.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/robot_api_server.grpc.pb.h"
#include "busiest_second.h"
#include "cloudsim_process.h"
#include "config/conf.h"
#include "direct_loop.h"
#include "grouped_limit.h"
#include "fault_proxy.h"
#include "notify_socket.h"
#include "subprocess.h"
#include "syncd_launcher.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::CloudSimProcess;
using testing::ScratchDatabase;
using testing::TestDbServer;
using BenchClock = std::chrono::steady_clock;

constexpr const char* kRobot = "robot-bench";
// The reference for the database's own limit (grouped_limit.h).
constexpr const char* kLimit = "grouped SQL in transactions of 500";
constexpr auto kSyncLimit = std::chrono::seconds(1200);
// The maps' three images, as objects under "bench/" and files of the
// references; and the header that signs an empty GET payload.
constexpr const char* kImageNames[] = {"inuse", "original", "thumbnail"};
constexpr const char* kEmptyPayloadHeader =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

double Since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Thrown so that the processes the bench started are stopped on the way out.
struct BenchFailure {
  std::string why;
};

[[noreturn]] void Fail(const std::string& why) { throw BenchFailure{why}; }

// One line of the table: a figure and, when there is one, its reference.
struct Figure {
  std::string name;
  double value;
  std::string unit;
  std::string reference;  // empty: none
  double ref_value = 0;
  bool higher_is_better = true;
};

class Table {
 public:
  // A figure without a reference.
  void Add(std::string name, double value, std::string unit) {
    Add(Figure{std::move(name), value, std::move(unit), "", 0, true});
  }
  void Add(Figure f) {
    std::fprintf(stderr, "  %s: %s\n", f.name.c_str(), Line(f).c_str());
    figures_.push_back(std::move(f));
  }
  void Print() const {
    std::printf("| figure | value | reference | reference value | ratio |\n");
    std::printf("|---|---:|---|---:|---:|\n");
    for (const Figure& f : figures_) {
      if (f.reference.empty()) {
        std::printf("| %s | %s | | | |\n", f.name.c_str(), Value(f.value, f.unit).c_str());
        continue;
      }
      const double over = f.higher_is_better ? f.value : f.ref_value;
      const double under = f.higher_is_better ? f.ref_value : f.value;
      char ratio[32] = "n/a";  // nothing to divide by
      if (under > 0) std::snprintf(ratio, sizeof ratio, "%.2f", over / under);
      std::printf("| %s | %s | %s | %s | %s |\n", f.name.c_str(), Value(f.value, f.unit).c_str(),
                  f.reference.c_str(), Value(f.ref_value, f.unit).c_str(), ratio);
    }
    std::printf("\nratio: the service's figure over the reference's, so above 1 is better "
                "(for sizes, times and idle costs, the reference's over the service's)\n");
  }

 private:
  static std::string Value(double v, const std::string& unit) {
    char text[64];
    std::snprintf(text, sizeof text, v >= 100 ? "%.0f %s" : "%.2f %s", v, unit.c_str());
    return text;
  }
  static std::string Line(const Figure& f) {
    std::string s = Value(f.value, f.unit);
    if (!f.reference.empty()) s += " (" + f.reference + ": " + Value(f.ref_value, f.unit) + ")";
    return s;
  }
  std::vector<Figure> figures_;
};

// A number from a "Key:   value kB" line of /proc/PID/status.
long StatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// User and system clock ticks of every thread of "pid".
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

double TicksToMicroseconds(long ticks) { return ticks * 1e6 / sysconf(_SC_CLK_TCK); }

// Voluntary and involuntary context switches, summed over the threads.
long ContextSwitches(pid_t pid) {
  long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const std::string status = task.path() / "status";
    total += StatusField(status, "voluntary_ctxt_switches") +
             StatusField(status, "nonvoluntary_ctxt_switches");
  }
  return total;
}

// Voluntary context switches (a thread that sleeps and wakes) of each of
// the process's own threads: its main thread, and the threads it names
// "rs-..."; gRPC's threads (its timers, executors) are left out.
std::map<std::string, long> OwnThreadWakes(pid_t pid) {
  std::map<std::string, long> wakes;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::ifstream comm_file(task.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    const bool main = task.path().filename() == std::to_string(pid);
    if (!main && comm.rfind("rs-", 0) != 0) continue;
    // Threads of one name (a watchdog per stream) are told apart by id.
    const std::string name = comm + (main ? " (main)" : "") + " " + task.path().filename().string();
    wakes[name] = StatusField(task.path() / "status", "voluntary_ctxt_switches");
  }
  return wakes;
}

struct Env {
  std::string dir;
  testing::TestCerts certs;
  testing::TestIdentity identity;
  TestDbServer db;
  std::optional<TestDbServer> slow_db;
  std::string s3;
};

DbSettings Settings(const ScratchDatabase& db) {
  return DbSettings{db.server().user, db.server().password, db.server().host, db.name()};
}

int64_t CountRows(ScratchDatabase& db, const std::string& table, const std::string& where = "") {
  const auto rows =
      db.Query("SELECT count(*) AS n FROM `" + table + "`" + (where.empty() ? "" : " WHERE " + where));
  return rows.empty() ? -1 : std::atoll(rows[0].at("n").value_or("-1").c_str());
}

// robot-syncd as deployed, with a notify socket of the bench's own.
class Syncd {
 public:
  // "s3_endpoint" replaces the S3 server's address (a proxy in front of
  // it); "s3_extra" is added to the object-storage settings.
  Syncd(const Env& env, const CloudSimProcess& cloud, const ScratchDatabase& db, const std::string& run,
        const std::string& s3_endpoint = "", const std::string& s3_extra = "",
        const std::string& extra_sections = "",
        const std::map<std::string, std::string>& process_env = {},
        const std::function<void(testing::SyncdSetup&)>& adjust = {})
      : dir_(env.dir + "/" + run) {
    fs::create_directories(dir_);
    notify_.emplace(dir_);
    testing::SyncdSetup setup = testing::SyncdSetupFor(ROBOT_SYNCD_PATH, dir_, cloud, db);
    setup.s3_settings = testing::WriteS3Settings(
        dir_ + "/s3.json", s3_endpoint.empty() ? env.s3 : s3_endpoint, s3_extra);
    setup.ca_cert = env.certs.ca_cert;
    setup.identity = env.identity;
    setup.env = process_env;
    setup.env["NOTIFY_SOCKET"] = notify_->path();
    setup.extra_sections = extra_sections;
    if (adjust) adjust(setup);
    const std::string config = testing::WriteSyncdConfig(setup);
    mounts_ = testing::SyncdMounts(setup);
    config_ = config;
    const std::vector<testing::Mount>& mounts = mounts_;
    const testing::ProcessOptions options = testing::SyncdOptions(setup);
    started_ = BenchClock::now();
    // The wall time just before the service's own program starts, after
    // the mount namespace the bench needs has been made.
    const std::vector<std::string> stamped = {
        "/bin/sh", "-c", "date +%s%N > \"$0\"; exec \"$@\"", stamp_, ROBOT_SYNCD_PATH, "-c", config};
    process_.emplace(testing::InMountNamespace(mounts, stamped), options);
  }
  ~Syncd() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Seconds from the start to the first finished full sync; a failed one
  // ends the bench.
  double WaitForFullSync() {
    while (Since(started_) < kSyncLimit.count()) {
      const auto m = notify_->Next(std::chrono::milliseconds(200));
      if (m && m->find("READY=1") != std::string::npos) ready_ = Since(started_);
      if (m && m->find("last full sync ") != std::string::npos &&
          m->find("last full sync never") == std::string::npos) {
        synced_wall_ = std::chrono::system_clock::now();
        return Since(started_);
      }
      if (m && m->find("last error") != std::string::npos) {
        Fail("the full sync failed: " + *m + "\nthe service wrote:\n" +
             process_->Stderr().substr(0, 4000));
      }
    }
    Fail("no full sync finished; the service wrote:\n" + process_->Stderr().substr(0, 4000));
  }

  // Seconds from the exec of the service's program to its first finished
  // full sync, once WaitForFullSync has returned.
  double FromExec() const {
    std::ifstream in(stamp_);
    long long exec_ns = 0;
    if (!(in >> exec_ns)) Fail("the service's start was not stamped");
    const auto exec_at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(exec_ns)));
    return std::chrono::duration<double>(synced_wall_ - exec_at).count();
  }
  // Seconds from the start to readiness (the engine and the watch started:
  // the first full sync begins), once WaitForFullSync has returned.
  double ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  // Everything the service wrote so far.
  std::string AllOutput() { return process_->Stderr(); }
  // The end of what the service wrote (its first lines, then warnings and errors).
  std::string Output() {
    const std::string all = process_->Stderr();
    return all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
  }
  long RssKb() const { return StatusField(Proc("status"), "VmRSS"); }

  // robot-syncd -verify with the same configuration, beside the running
  // service: seconds, peak resident size and exit status.
  struct Audit {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
  };
  Audit Verify() const {
    const std::vector<std::string> argv =
        testing::InMountNamespace(mounts_, {ROBOT_SYNCD_PATH, "-verify", "-c", config_});
    const std::string out = dir_ + "/verify.out";
    const auto t0 = BenchClock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("SPDLOG_SYSTEMD", "false", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Audit a;
    a.seconds = Since(t0);
    a.peak_kb = usage.ru_maxrss;
    a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (a.status != 0) {
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      Fail("robot-syncd -verify did not find the robot in sync:\n" + text.str().substr(0, 4000));
    }
    return a;
  }
  long PeakRssKb() const { return StatusField(Proc("status"), "VmHWM"); }
  const std::string& maps_dir() const { return maps_; }

 private:
  std::string Proc(const char* what) const {
    return "/proc/" + std::to_string(process_->pid()) + "/" + what;
  }

  std::string dir_;
  std::vector<testing::Mount> mounts_;
  std::string config_;
  std::string maps_ = dir_ + "/maps";
  std::string stamp_ = dir_ + "/exec-time";
  std::chrono::system_clock::time_point synced_wall_;
  std::optional<testing::NotifySocket> notify_;
  BenchClock::time_point started_;
  double ready_ = 0;
  std::optional<BackgroundProcess> process_;
};

// Samples a process's resident size every 10 ms from its construction to
// Stop(), so that the highest value over part of the run can be read.
class RssSampler {
 public:
  explicit RssSampler(const Syncd& syncd)
      : thread_([this, &syncd](std::stop_token stop) {
          const auto start = BenchClock::now();
          while (!stop.stop_requested()) {
            const long kb = syncd.RssKb();
            {
              std::lock_guard lock(mu_);
              samples_.push_back({Since(start), kb});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  // The highest sample taken from "from" seconds after the start on.
  long HighestFrom(double from) const {
    std::lock_guard lock(mu_);
    long highest = 0;
    for (const auto& [at, kb] : samples_) {
      if (at >= from) highest = std::max(highest, kb);
    }
    return highest;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<double, long>> samples_;  // guarded by mu_
  std::jthread thread_;
};

class Bench {
 public:
  explicit Bench(Env env) : env_(std::move(env)) {
    cloud_.emplace(CLOUDSIM_PATH, env_.certs.server_cert, env_.certs.server_key,
                   std::vector<std::string>{"--data", env_.dir + "/cloud"});
    if (!cloud_->ok()) Fail("cloudsim did not start");
  }

  void Command(const std::string& line) {
    const std::string reply = cloud_->Command(line);
    if (reply.rfind("error", 0) == 0) Fail("cloudsim: " + line.substr(0, 80) + ": " + reply);
  }
  long AckCount() { return std::atol(cloud_->Command("ack-count").c_str()); }

  void Serve(int tasks, int maps) {
    Command("generate cron_task " + std::to_string(tasks) + " " + kRobot);
    Command("generate work_map " + std::to_string(maps) + " " + kRobot +
            " bench/inuse.pgm bench/original.pgm bench/thumbnail.pgm");
  }

  // "n" cron tasks of this robot, as cloudsim generates them.
  static std::vector<CronTask> Tasks(int n) {
    std::vector<CronTask> tasks(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      CronTask& t = tasks[static_cast<size_t>(i)];
      t.UUID = UUID::NewV4();
      t.Name = "generated task " + std::to_string(i);
      t.Type = 1;
      t.UserID = 7;
      t.RobotID = kRobot;
      t.Desc = R"({"zones":[1,2,3],"speed":0.6})";
      t.CronTime = 3600 + i;
      t.IsActive = 1;
    }
    return tasks;
  }

  // Seconds a minimal gRPC client takes to read the cron-task listing of
  // "n" records that cloudsim serves.
  double ListingSeconds(int n) {
    BackgroundProcess client({MIN_CLIENT_PATH, "call", cloud_->api_address(), env_.certs.ca_cert});
    const std::string line = client.WaitForLine("listed", 600);
    long records = -1;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "listed %ld in %lf s", &records, &seconds) != 2 || records != n) {
      Fail("the minimal client did not list the records: " + line);
    }
    return seconds;
  }

  // Full sync of "n" cron tasks from start-up, next to references on the
  // same peers: the direct loop, the database's own limit, and the listing
  // read by a minimal client.
  void FullSync(const TestDbServer& server, const std::vector<int>& sizes, const std::string& label) {
    for (int n : sizes) {
      std::fprintf(stderr, "full sync of %d cron tasks%s\n", n, label.c_str());
      Serve(n, 0);
      ScratchDatabase db(server);
      double seconds = 0;
      long peak = 0, late_peak = 0;
      {
        Syncd syncd(env_, *cloud_, db, "full-" + std::to_string(n));
        RssSampler rss(syncd);
        // The sync itself: start-up has a figure of its own.
        const double done = syncd.WaitForFullSync();
        rss.Stop();
        seconds = done - syncd.ready();
        peak = syncd.PeakRssKb();
        // Sample times count from about the service's start, as ready() does.
        late_peak = rss.HighestFrom(syncd.ready() + seconds / 2);
      }
      if (CountRows(db, "cron_task") != n) Fail("the full sync did not store every record");
      const double listing_seconds = ListingSeconds(n);
      // A restart over the rows just written, serving a new edition of the
      // same records: every one an update that changes its row (a record
      // its row already holds writes nothing), as in the direct loop.
      double update_seconds = 0;
      Command("generate cron_task " + std::to_string(n) + " " + kRobot + " edited");
      {
        Syncd syncd(env_, *cloud_, db, "full-updates-" + std::to_string(n));
        update_seconds = syncd.WaitForFullSync() - syncd.ready();
      }
      if (CountRows(db, "cron_task") != n) Fail("the second full sync added or lost rows");
      if (CountRows(db, "cron_task", "name LIKE '%, edited'") != n)
        Fail("the second full sync did not write every edited record");

      ScratchDatabase direct_db(server);
      DirectLoop direct(Settings(direct_db));
      std::vector<CronTask> tasks = Tasks(n);
      const auto t0 = BenchClock::now();
      for (CronTask& t : tasks) direct.UpSert(t, true);
      const double direct_seconds = Since(t0);
      for (CronTask& t : tasks) t.Name += ", edited";
      const auto t1 = BenchClock::now();
      for (CronTask& t : tasks) direct.UpSert(t, false);
      const double direct_update_seconds = Since(t1);

      // The same rows written as the database writes them fastest.
      ScratchDatabase limit_db(server);
      GroupedLimit limit(Settings(limit_db));
      tasks = Tasks(n);
      const auto t2 = BenchClock::now();
      limit.Insert(tasks);
      const double limit_seconds = Since(t2);
      for (CronTask& t : tasks) t.Name += ", edited";
      const auto t3 = BenchClock::now();
      limit.Update(tasks);
      const double limit_update_seconds = Since(t3);
      if (CountRows(limit_db, "cron_task", "name LIKE '%, edited'") != n)
        Fail("the grouped limit did not write every edited record");

      const std::string name = "full sync, " + std::to_string(n) + " cron tasks" + label;
      table_.Add({name, n / seconds, "records/s", "direct Connector/C loop", n / direct_seconds});
      table_.Add({name + ", all updates", n / update_seconds, "records/s",
                  "direct Connector/C loop, updates", n / direct_update_seconds});
      table_.Add({name, n / seconds, "records/s", kLimit, n / limit_seconds});
      table_.Add({name, n / seconds, "records/s", "the listing alone, minimal gRPC client",
                  n / listing_seconds});
      table_.Add({name + ", all updates", n / update_seconds, "records/s",
                  std::string(kLimit) + ", UPDATE JOIN", n / limit_update_seconds});
      if (label.empty()) {
        table_.Add("peak RSS, full sync of " + std::to_string(n) + " cron tasks", peak / 1024.0,
                   "MiB");
        // Whether the size still grows as the listing goes on.
        table_.Add("highest RSS sample in the second half of that sync", late_peak / 1024.0,
                   "MiB");
      }
    }
  }

  // Work maps with three 1 KiB images each, next to the libcurl loop of
  // DurableDownloads and to one curl command fetching the same objects.
  void Maps(int n) {
    std::fprintf(stderr, "full sync of %d work maps with images\n", n);
    const std::string image(1024, 'P');
    for (const char* name : kImageNames) {
      testing::PutTestObject(env_.s3, std::string("bench/") + name + ".pgm", image, env_.dir);
    }
    Serve(0, n);
    ScratchDatabase db(env_.db);
    double seconds = 0;
    {
      Syncd syncd(env_, *cloud_, db, "maps");
      seconds = syncd.WaitForFullSync() - syncd.ready();
      int complete = 0;
      for (const auto& map : fs::directory_iterator(syncd.maps_dir())) {
        complete += fs::exists(map.path() / "map.pgm") && fs::exists(map.path() / "usemap.pgm") &&
                    fs::exists(map.path() / "thumbnail.pgm");
      }
      if (complete != n) Fail("not every map has its three images");
    }
    if (CountRows(db, "work_map") != n) Fail("the full sync did not store every map");

    const std::string ref = env_.dir + "/curl-maps";
    const std::string list = env_.dir + "/curl-maps.conf";
    {
      std::ofstream out(list);
      for (int i = 0; i < n; ++i) {
        for (const char* name : kImageNames) {
          out << "url = \"" << ImageUrl(name) << "\"\n"
              << "output = \"" << ref << "/" << i << "/" << name << ".pgm\"\n";
        }
      }
    }
    const std::string curl =
        "curl -sSf --create-dirs --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER -H '" +
        std::string(kEmptyPayloadHeader) + "' -K " + list;
    const auto t0 = BenchClock::now();
    if (std::system(curl.c_str()) != 0) Fail("the reference curl command failed");
    const double curl_seconds = Since(t0);
    fs::remove_all(ref);
    const double durable_seconds = DurableDownloads(n, ref);
    fs::remove_all(ref);
    const std::string what = "full sync, " + std::to_string(n) + " work maps with 3 images";
    table_.Add({what, n / seconds, "maps/s", "libcurl, fsync and rename per file",
                n / durable_seconds});
    table_.Add({what, n / seconds, "maps/s", "curl command, same objects", n / curl_seconds});
    Serve(0, 0);
  }

  // The scrub's read rate: a whole pass over "maps" maps of three images of
  // "image_kib" KiB each, from the end of the pass before it (plus the
  // second the service waits between the two) to its own end, as the
  // service logs them, next to the rate it was given.
  void Scrub(int maps, int image_kib) {
    std::fprintf(stderr, "the scrub of %d maps of 3 x %d KiB\n", maps, image_kib);
    const int64_t rate = int64_t{8} << 20;
    const std::string image(static_cast<size_t>(image_kib) * 1024, 'S');
    for (const char* name : kImageNames) {
      testing::PutTestObject(env_.s3, std::string("bench/scrub-") + name + ".pgm", image, env_.dir);
    }
    Command("generate cron_task 0 " + std::string(kRobot));
    Command("generate work_map " + std::to_string(maps) + " " + kRobot +
            " bench/scrub-inuse.pgm bench/scrub-original.pgm bench/scrub-thumbnail.pgm");
    ScratchDatabase db(env_.db);
    Syncd syncd(env_, *cloud_, db, "scrub", "", "",
                "[map_path]\nScrubInterval = 1s\nScrubBytesPerSecond = 8M\n");
    syncd.WaitForFullSync();
    const std::string all = std::to_string(3 * maps) + " images read";
    // Passes end with a line each; the first whole pass after every image
    // is in place is timed from the end of the one before it.
    std::vector<double> ends;
    const auto t0 = BenchClock::now();
    size_t seen = 0;
    while (ends.size() < 2 && Since(t0) < kSyncLimit.count()) {
      const std::string out = syncd.AllOutput();
      for (size_t at; (at = out.find("scrub: ", seen)) != std::string::npos;) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = out.substr(at, end - at);
        seen = end;
        if (line.find(all) != std::string::npos || !ends.empty()) ends.push_back(Since(t0));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ends.size() < 2) Fail("the scrub made no whole pass:\n" + syncd.Output());
    const double seconds = ends[1] - ends[0] - 1.0;
    const double bytes = 3.0 * maps * static_cast<double>(image.size());
    table_.Add({"scrub read rate, " + std::to_string(maps) + " maps of 3 images", bytes / seconds / 1048576,
                "MiB/s", "ScrubBytesPerSecond", static_cast<double>(rate) / 1048576});
    Serve(0, 0);
  }

  // The read-only audit (robot-syncd -verify) of a robot in sync with "n"
  // cron tasks, beside the running service, next to the full sync that
  // wrote them.
  void Verify(int n) {
    std::fprintf(stderr, "robot-syncd -verify over %d cron tasks\n", n);
    Serve(n, 0);
    ScratchDatabase db(env_.db);
    Syncd syncd(env_, *cloud_, db, "verify-" + std::to_string(n));
    const double sync_seconds = syncd.WaitForFullSync() - syncd.ready();
    const Syncd::Audit audit = syncd.Verify();
    table_.Add({"robot-syncd -verify, " + std::to_string(n) + " cron tasks", audit.seconds, "s",
                "the full sync that wrote them", sync_seconds, false});
    table_.Add("peak RSS of robot-syncd -verify over " + std::to_string(n) + " cron tasks",
               audit.peak_kb / 1024.0, "MiB");
    Serve(0, 0);
  }

  // One map whose image is "mib" MiB, fetched through a proxy in front of
  // the S3 server that passes everything, or drops each connection after
  // "cut_mib" MiB. Seconds from readiness to the finished sync, MiB that
  // crossed the proxy, and the rate between its first and last byte.
  struct LinkRun {
    double seconds = 0;
    double crossed_mib = 0;
    double mib_per_second = 0;
  };
  LinkRun ThroughLink(const std::string& run, size_t cut_mib, const std::string& s3_extra) {
    testing::FaultProxy link(env_.s3);
    if (!link.ok()) Fail("the proxy did not start");
    std::mutex mu;
    size_t crossed = 0;
    std::optional<BenchClock::time_point> first, last;
    link.SetReplyTap([&](uint64_t, std::string_view bytes) {
      if (bytes.empty()) return;
      std::lock_guard lock(mu);
      crossed += bytes.size();
      if (!first) first = BenchClock::now();
      last = BenchClock::now();
    });
    if (cut_mib > 0) link.SetMode(testing::FaultProxy::Mode::kCut, cut_mib << 20);
    ScratchDatabase db(env_.db);
    LinkRun r;
    {
      Syncd syncd(env_, *cloud_, db, run, link.address(), s3_extra);
      r.seconds = syncd.WaitForFullSync() - syncd.ready();
      for (const auto& map : fs::directory_iterator(syncd.maps_dir())) {
        if (fs::file_size(map.path() / "map.pgm") != big_image_size_) Fail("the image is not whole");
      }
    }
    std::lock_guard lock(mu);
    r.crossed_mib = crossed / 1048576.0;
    if (first && last && *last > *first) {
      r.mib_per_second = r.crossed_mib / std::chrono::duration<double>(*last - *first).count();
    }
    return r;
  }

  // A robot's links: a 24 MiB image over a link that drops every 4 MiB,
  // next to the same image over the same proxy uncut; a 16 MiB image under
  // a cap of 2 MiB/s, next to the cap.
  void Links() {
    std::fprintf(stderr, "map images over a link that drops, and under a cap\n");
    const auto serve = [&](size_t mib) {
      std::string image(mib << 20, '\0');
      for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
      testing::PutTestObject(env_.s3, "bench/big.pgm", image, env_.dir);
      big_image_size_ = image.size();
      Command(std::string("generate work_map 1 ") + kRobot +
              " bench/big.pgm bench/absent-original.pgm bench/absent-thumbnail.pgm");
    };
    serve(24);
    const LinkRun whole = ThroughLink("link-whole", 0, "");
    const LinkRun cut = ThroughLink("link-cut", 4, "");
    table_.Add({"24 MiB image, link dropping every 4 MiB: time", cut.seconds, "s",
                "the same link uncut", whole.seconds, false});
    table_.Add({"24 MiB image, link dropping every 4 MiB: crossing the link", cut.crossed_mib,
                "MiB", "the image", 24.0, false});
    serve(16);
    const LinkRun capped =
        ThroughLink("link-capped", 0, ",\"MaxBytesPerSecond\":" + std::to_string(2 << 20));
    table_.Add({"16 MiB image, MaxBytesPerSecond 2 MiB/s: average rate", capped.mib_per_second,
                "MiB/s", "the cap", 2.0});
    SlotBoundary();
    Serve(0, 0);
  }

  // A 16 MiB image across a BandwidthSchedule slot boundary: 1 MiB/s until
  // the robot's local minute turns, 4 MiB/s from then on. The service's
  // local time is set through TZ (an offset with seconds) so that the
  // download starts some 5 s before the boundary. The rate in each slot is
  // what crossed a proxy whose send buffer is as small as the system allows,
  // so that what it counts is what reached the service's side of the link;
  // each slot's first half second is left out of its average, where the
  // rate turns.
  void SlotBoundary() {
    std::fprintf(stderr, "a 16 MiB image across a slot boundary\n");
    constexpr double kSlow = 1, kFast = 4;  // MiB/s
    testing::FaultProxy link(env_.s3);
    if (!link.ok()) Fail("the proxy did not start");
    link.SetSendBuffer(4096);  // the least the system takes
    std::mutex mu;
    std::vector<std::pair<BenchClock::time_point, int64_t>> pieces;
    link.SetReplyTap([&](uint64_t, std::string_view bytes) {
      if (bytes.empty()) return;
      std::lock_guard lock(mu);
      pieces.emplace_back(BenchClock::now(), static_cast<int64_t>(bytes.size()));
    });
    // Local time = UTC - offset: the service starts at HH:MM:54 local.
    const auto now = std::chrono::system_clock::now();
    const int64_t unix_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int offset = static_cast<int>(((unix_s % 60) - 54 + 120) % 60);
    const int64_t local_s = unix_s - offset;
    const int64_t minute_start = local_s - local_s % 60;
    const auto hhmm = [](int64_t t) {
      const int64_t m = (t / 60) % (24 * 60);
      char buf[8];
      std::snprintf(buf, sizeof(buf), "%02d:%02d", static_cast<int>(m / 60), static_cast<int>(m % 60));
      return std::string(buf);
    };
    const std::string timetable = hhmm(minute_start) + ",1M " + hhmm(minute_start + 60) + ",4M";
    // The boundary, on the bench's monotonic clock: what is measured are
    // intervals.
    const auto boundary = BenchClock::now() + (std::chrono::system_clock::time_point(std::chrono::seconds(
                                                   minute_start + 60 + offset)) -
                                               now);
    char tz[32];
    std::snprintf(tz, sizeof(tz), "BNC+00:00:%02d", offset);
    ScratchDatabase db(env_.db);
    {
      Syncd syncd(env_, *cloud_, db, "link-slots", link.address(),
                  ",\"BandwidthSchedule\":\"" + timetable + "\"", "", {{"TZ", tz}});
      syncd.WaitForFullSync();
      for (const auto& map : fs::directory_iterator(syncd.maps_dir())) {
        if (fs::file_size(map.path() / "map.pgm") != big_image_size_) Fail("the image is not whole");
      }
    }
    std::lock_guard lock(mu);
    if (pieces.empty() || pieces.front().first > boundary - std::chrono::seconds(2) ||
        pieces.back().first < boundary + std::chrono::seconds(2)) {
      Fail("the download did not span the slot boundary by 2 s on each side (timetable " + timetable + ")");
    }
    const auto rate = [&](BenchClock::time_point from, BenchClock::time_point to) {
      double bytes = 0;
      BenchClock::time_point last = from;
      for (const auto& [at, n] : pieces) {
        if (at < from || at >= to) continue;
        bytes += static_cast<double>(n);
        last = at;
      }
      return bytes / 1048576 / std::chrono::duration<double>(last - from).count();
    };
    // The most that crossed in one second starting at a piece in [from, to).
    const auto busiest = [&](BenchClock::time_point from, BenchClock::time_point to) {
      return static_cast<double>(testing::BusiestSecond(pieces, from, to)) / 1048576;
    };
    const auto half = std::chrono::milliseconds(500);
    const auto end = pieces.back().first + std::chrono::milliseconds(1);
    const double slow = rate(pieces.front().first + half, boundary);
    const double fast = rate(boundary + half, end);
    table_.Add({"16 MiB image across a slot boundary: rate in the 1 MiB/s slot", slow, "MiB/s",
                "the slot's cap", kSlow});
    table_.Add({"16 MiB image across a slot boundary: rate in the 4 MiB/s slot", fast, "MiB/s",
                "the slot's cap", kFast});
    // Every second that ends before the slot does, from the download's
    // first byte and from the boundary on.
    const double slow_peak = busiest(pieces.front().first, boundary - std::chrono::seconds(1));
    const double fast_peak = busiest(boundary, end - std::chrono::seconds(1));
    table_.Add({"16 MiB image across a slot boundary: busiest second in the 1 MiB/s slot", slow_peak,
                "MiB", "the slot's cap", kSlow, false});
    table_.Add({"16 MiB image across a slot boundary: busiest second in the 4 MiB/s slot", fast_peak,
                "MiB", "the slot's cap", kFast, false});
    if (slow > 1.1 * kSlow || fast > 1.1 * kFast) Fail("a slot's rate went over 1.1 times its cap");
  }

  // The same objects as the maps' images, fetched the way a plain program
  // would keep them: one reused libcurl handle, each object written to a
  // temporary file, flushed, and renamed over its final name. Seconds.
  double DurableDownloads(int n, const std::string& root) {
    CURL* c = curl_easy_init();
    if (c == nullptr) Fail("curl_easy_init");
    curl_slist* headers = curl_slist_append(nullptr, kEmptyPayloadHeader);
    const auto t0 = BenchClock::now();
    for (int i = 0; i < n; ++i) {
      const std::string dir = root + "/" + std::to_string(i);
      fs::create_directories(dir);
      for (const char* name : kImageNames) {
        const std::string tmp = dir + "/tmp_" + name + ".pgm";
        FILE* out = std::fopen(tmp.c_str(), "wb");
        if (out == nullptr) Fail("open " + tmp);
        const std::string url = ImageUrl(name);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
        curl_easy_setopt(c, CURLOPT_USERPWD, "S3RVER:S3RVER");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
        const CURLcode rc = curl_easy_perform(c);
        const bool flushed = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
        std::fclose(out);
        if (rc != CURLE_OK || !flushed) Fail("the reference download of " + url + " failed");
        if (std::rename(tmp.c_str(), (dir + "/" + name + ".pgm").c_str()) != 0) {
          Fail("rename " + tmp);
        }
      }
    }
    const double seconds = Since(t0);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return seconds;
  }

  std::string ImageUrl(const char* name) const {
    return "http://" + env_.s3 + "/bucket001/bench/" + name + ".pgm";
  }

  // Start-up to the first finished full sync, median of "runs".
  void StartUp(int runs) {
    for (int records : {0, 100}) {
      std::fprintf(stderr, "start-up with %d records\n", records);
      Serve(records, 0);
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) {
        ScratchDatabase db(env_.db);
        Syncd syncd(env_, *cloud_, db, "startup");
        syncd.WaitForFullSync();
        times.push_back(syncd.FromExec());
        if (records == 100) rss_after_startup_kb_ = syncd.RssKb();
      }
      std::sort(times.begin(), times.end());
      table_.Add("start-up, exec to first full sync, " +
                      (records == 0 ? std::string("empty cloud") : "100 records") + " (median of " +
                      std::to_string(runs) + ")",
                  times[times.size() / 2] * 1000, "ms");
    }
    Serve(0, 0);
    BackgroundProcess client({MIN_CLIENT_PATH, "call", cloud_->api_address(), env_.certs.ca_cert});
    const std::string line = client.WaitForLine("rss_kb", 30);
    if (line.empty()) Fail("the minimal client made no call");
    const long floor_kb = std::atol(line.c_str() + 7);
    table_.Add({"RSS after the start-up sync", rss_after_startup_kb_ / 1024.0, "MiB",
                "minimal gRPC TLS client after one call", floor_kb / 1024.0, false});
  }

  // Latency, steady memory and idle cost on one running service, then the
  // events it acknowledges per second (a burst, which fills the engine's
  // queue: its full sync follows a minute later, so it comes last).
  void Events(int events, int latency_samples, int steady_seconds, int idle_seconds) {
    Serve(0, 0);
    ScratchDatabase db(env_.db);
    double service_rate = 0, service_cpu_us = 0;
    IdleCost service_idle;
    {
      // As deployed: with its metrics file, whose writer is one of the
      // threads an idle robot has.
      Syncd syncd(env_, *cloud_, db, "events", "", "",
                  "[metrics]\nTextfile = " + env_.dir + "/events.prom\n");
      syncd.WaitForFullSync();
      std::fprintf(stderr, "%d incremental events, one at a time\n", latency_samples);
      Latency(syncd, db, latency_samples);

      std::fprintf(stderr, "10 events a second for %d s\n", steady_seconds);
      Steady(syncd, steady_seconds);

      std::fprintf(stderr, "idle for %d s\n", idle_seconds);
      service_idle = Idle(syncd.pid(), idle_seconds);

      std::fprintf(stderr, "%d watch events\n", events);
      const long ticks = CpuTicks(syncd.pid());
      service_rate = events / SendEvents(events);
      service_cpu_us = TicksToMicroseconds(CpuTicks(syncd.pid()) - ticks) / events;
    }
    const int streams = std::atoi(cloud_->Command("streams").c_str());
    BackgroundProcess client({MIN_CLIENT_PATH, "watch", cloud_->address(), env_.certs.ca_cert,
                              std::to_string(events)});
    Command("wait-streams " + std::to_string(streams + 1) + " 30");
    const long client_ticks = CpuTicks(client.pid());
    const double client_rate = events / SendEvents(events);
    const double client_cpu_us = TicksToMicroseconds(CpuTicks(client.pid()) - client_ticks) / events;
    table_.Add({"watch events received and acknowledged", service_rate, "events/s",
                "minimal gRPC client", client_rate});
    // The rate is shared with cloudsim and the bench on the same CPUs; this
    // is the process's own cost.
    table_.Add({"CPU time per watch event, all threads", service_cpu_us, "us",
                "minimal gRPC client", client_cpu_us, false});
    // CPU per event of a minimal client in "mode", on a stream of its own.
    auto client_cpu = [&](const char* mode) {
      const int before = std::atoi(cloud_->Command("streams").c_str());
      BackgroundProcess other({MIN_CLIENT_PATH, mode, cloud_->address(), env_.certs.ca_cert,
                               std::to_string(events)});
      Command("wait-streams " + std::to_string(before + 1) + " 30");
      const long other_ticks = CpuTicks(other.pid());
      SendEvents(events);
      return TicksToMicroseconds(CpuTicks(other.pid()) - other_ticks) / events;
    };
    // The fair reference: the same client writing the three lines the
    // service must write per event.
    table_.Add({"CPU time per watch event, all threads", service_cpu_us, "us",
                "minimal gRPC client writing the three log lines", client_cpu("watch-logging"),
                false});
    // And with the service's two threads per event: the reader hands each
    // event to a consumer and waits until it holds it before acknowledging.
    table_.Add({"CPU time per watch event, all threads", service_cpu_us, "us",
                "the same, handing each event to a consumer thread", client_cpu("watch-handover"),
                false});
    // The floor for any gRPC C++ process: the client idle with its stream open.
    if (client.WaitForLine("done", 30).empty()) Fail("the minimal client did not finish");
    std::fprintf(stderr, "the minimal client idle for %d s\n", idle_seconds);
    const IdleCost client_idle = Idle(client.pid(), idle_seconds);
    const std::string idle = "idle " + std::to_string(idle_seconds) + " s, all threads: ";
    const std::string floor = "minimal gRPC client, watch stream open";
    table_.Add({idle + "CPU ticks", static_cast<double>(service_idle.ticks), "ticks", floor,
                static_cast<double>(client_idle.ticks), false});
    table_.Add({idle + "context switches", static_cast<double>(service_idle.switches), "switches",
                floor, static_cast<double>(client_idle.switches), false});
    // An idle robot's own threads wake at most once a minute; gRPC's own
    // timers are not counted.
    table_.Add({"idle, the own thread that wakes most (" + service_idle.busiest_own + "): wakes a minute",
                service_idle.busiest_own_per_minute, "/min", "the minimal client's main thread",
                client_idle.busiest_own_per_minute, false});
  }

  // What an idle robot's link carries, counted by the kernel on relays in
  // front of both cloud servers (payload and segments both ways, each
  // segment with its IPv4 and TCP headers): a keepalive ping and its
  // acknowledgement, a heartbeat, the resync's listings of 1000 records, a
  // reconnect; each next to a minimal gRPC client doing the same, where
  // one does. The pings are measured at a KeepAlive of 10 s (the cloud here
  // allows it) and are the same bytes at any interval. A month at the
  // defaults is printed after the table's rows.
  void IdleLink(int idle_seconds) {
    const int keepalive_s = 10;
    CloudSimProcess cloud(CLOUDSIM_PATH, env_.certs.server_cert, env_.certs.server_key,
                          {"--data", env_.dir + "/link-cloud", "--min-ping-interval-ms", "1000"});
    if (!cloud.ok()) Fail("cloudsim did not start");
    const auto ask = [&cloud](const std::string& line) {
      const std::string reply = cloud.Command(line);
      if (reply.rfind("error", 0) == 0) Fail("cloudsim: " + line.substr(0, 80) + ": " + reply);
      return reply;
    };
    testing::FaultProxy watch(cloud.address()), api(cloud.api_address());
    if (!watch.ok() || !api.ok()) Fail("the relays did not start");
    const auto via = [](const testing::FaultProxy& p) {
      return "localhost:" + p.address().substr(p.address().rfind(':') + 1);
    };
    ask("generate cron_task 1000 " + std::string(kRobot));
    ScratchDatabase db(env_.db);
    const std::string keepalive = std::to_string(keepalive_s) + "s";
    Syncd syncd(env_, cloud, db, "idle-link", "", "", "", {}, [&](testing::SyncdSetup& s) {
      s.watch_address = via(watch);
      s.api_address = via(api);
      s.extra_sections += "[watch_server]\nKeepAlive = " + keepalive + "\n[api_server]\nKeepAlive = " +
                          keepalive + "\n";
    });
    syncd.WaitForFullSync();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // Pings: nothing else crosses an idle watch stream.
    const uint64_t before = watch.carried().wire();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double per_ping =
        static_cast<double>(watch.carried().wire() - before) / (idle_seconds / keepalive_s);

    // Heartbeats, a hundred of them.
    const uint64_t before_heartbeats = watch.carried().wire();
    for (int i = 0; i < 100; ++i) ask("event 3 " + std::to_string(5000 + i) + " - -");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double per_heartbeat =
        static_cast<double>(watch.carried().wire() - before_heartbeats) / 100;

    // The resync's listings: a global sync of both types, 1000 cron tasks
    // and no map.
    const uint64_t before_listings = api.carried().wire();
    ::kill(syncd.pid(), SIGHUP);
    const auto asked = BenchClock::now();
    while (api.carried().wire() - before_listings < 1000 * 100 && Since(asked) < 60) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double resync = static_cast<double>(api.carried().wire() - before_listings);

    // A reconnect: the server ends the stream, and the next one opens (on
    // the connection it had; one found dead costs a new connection, below).
    const uint64_t before_reconnect = watch.carried().wire();
    const int streams = std::atoi(cloud.Command("streams").c_str());
    ask("end");
    ask("wait-streams " + std::to_string(streams + 1) + " 60");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double reconnect = static_cast<double>(watch.carried().wire() - before_reconnect);

    // A new connection: the link changed (the connection left behind is
    // the relay's to close).
    const uint64_t connections = watch.connections();
    const uint64_t before_connection = watch.carried().wire();
    watch.FreezeOpenConnections();
    ask("end");  // does not reach the robot: its pings find the stream dead
    const auto frozen = BenchClock::now();
    while (watch.connections() == connections && Since(frozen) < 120) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double new_connection = static_cast<double>(watch.carried().wire() - before_connection);

    // The minimal client: its pings, and the listing of the same records.
    testing::FaultProxy client_watch(cloud.address()), client_api(cloud.api_address());
    const int before_client = std::atoi(cloud.Command("streams").c_str());
    BackgroundProcess client({MIN_CLIENT_PATH, "watch", via(client_watch), env_.certs.ca_cert, "0"},
                             [&] {
                               testing::ProcessOptions o;
                               o.env["MIN_CLIENT_KEEPALIVE_MS"] = std::to_string(keepalive_s * 1000);
                               return o;
                             }());
    ask("wait-streams " + std::to_string(before_client + 1) + " 30");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t client_before = client_watch.carried().wire();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double client_per_ping =
        static_cast<double>(client_watch.carried().wire() - client_before) / (idle_seconds / keepalive_s);
    {
      BackgroundProcess lister({MIN_CLIENT_PATH, "call", via(client_api), env_.certs.ca_cert});
      if (lister.WaitForLine("listed", 120).empty()) Fail("the minimal client did not list");
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double client_listing = static_cast<double>(client_api.carried().wire());

    table_.Add({"idle link: a keepalive ping and its acknowledgement, on the wire", per_ping, "B",
                "minimal gRPC client, gRPC's keepalive", client_per_ping, false});
    table_.Add("idle link: a heartbeat, on the wire", per_heartbeat, "B");
    table_.Add({"idle link: the resync's listings, 1000 cron tasks and no map, on the wire", resync,
                "B", "minimal gRPC client: the cron listing alone, its connection included",
                client_listing, false});
    table_.Add("idle link: a watch stream the server ended, and the next, on the wire", reconnect, "B");
    table_.Add("idle link: a watch stream found dead, and the next on a new connection, on the wire",
               new_connection, "B");
    // A month at the defaults.
    const double month_s = 30.0 * 24 * 3600;
    const double pings = month_s / std::chrono::duration<double>(kDefaultKeepAlive).count();
    std::fprintf(stderr,
                 "idle link, a month at the defaults: pings %.0f x %.0f B = %.2f MB; heartbeats at "
                 "one a minute %.2f MB, one every 5 minutes %.2f MB; a daily resync %.2f MB; a "
                 "reconnect a day %.2f MB, on a new connection %.2f MB\n",
                 pings, per_ping, pings * per_ping / 1e6, 43200 * per_heartbeat / 1e6,
                 8640 * per_heartbeat / 1e6, 30 * resync / 1e6, 30 * reconnect / 1e6,
                 30 * new_connection / 1e6);
  }

  const Table& table() const { return table_; }

 private:
  struct IdleCost {
    long ticks = 0;
    long switches = 0;
    // Of the process's own thread that woke most often: its wakes a minute.
    double busiest_own_per_minute = 0;
    std::string busiest_own;
  };
  // CPU ticks and context switches of "pid" over "seconds", after 3 s to
  // settle; the wakes of each own thread are printed.
  static IdleCost Idle(pid_t pid, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long ticks = CpuTicks(pid), switches = ContextSwitches(pid);
    const std::map<std::string, long> own_before = OwnThreadWakes(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    IdleCost cost;
    cost.ticks = CpuTicks(pid) - ticks;
    cost.switches = ContextSwitches(pid) - switches;
    for (const auto& [name, after] : OwnThreadWakes(pid)) {
      const auto before = own_before.find(name);
      if (before == own_before.end()) continue;  // began meanwhile
      const double per_minute = (after - before->second) * 60.0 / seconds;
      std::fprintf(stderr, "  %s: %ld wakes in %d s\n", name.c_str(), after - before->second,
                   seconds);
      if (per_minute > cost.busiest_own_per_minute || cost.busiest_own.empty()) {
        cost.busiest_own_per_minute = per_minute;
        cost.busiest_own = name;
      }
    }
    return cost;
  }

  // Seconds until "n" events sent at once are all acknowledged.
  double SendEvents(int n) {
    const long before = AckCount();
    const auto t0 = BenchClock::now();
    Command("events " + std::to_string(n) + " 2 cloud_cron_task 00000000-0000-4000-8000-0000000bec00");
    Command("wait-acks " + std::to_string(before + n) + " 300");
    return Since(t0);
  }

  static std::string TaskJson(const std::string& uuid, const std::string& name) {
    return "{\"uuid\":\"" + uuid + "\",\"robot_id\":\"" + kRobot + "\",\"name\":\"" + name +
           "\",\"desc\":\"{}\",\"cron\":5,\"is_active\":1}";
  }

  // From the change's event sent to its row readable, polling on a
  // connection of the bench's own.
  void Latency(Syncd& syncd, ScratchDatabase& db, int samples) {
    MYSQL* reader = mysql_init(nullptr);
    const auto [host, port] = SplitDbHost(db.server().host).value;
    if (!mysql_real_connect(reader, host.c_str(), db.server().user.c_str(),
                            db.server().password.c_str(), db.name().c_str(), port, nullptr, 0)) {
      Fail(std::string("connect: ") + mysql_error(reader));
    }
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      const std::string uuid = UUID::NewV4().String();
      const std::string query = "SELECT 1 FROM cron_task WHERE uuid = '" + uuid + "'";
      const auto t0 = BenchClock::now();
      Command("put cron_task " + TaskJson(uuid, "latency " + std::to_string(i)));
      for (bool found = false; !found;) {
        if (mysql_query(reader, query.c_str()) != 0) Fail(mysql_error(reader));
        MYSQL_RES* res = mysql_store_result(reader);
        found = mysql_num_rows(res) > 0;
        mysql_free_result(res);
        if (Since(t0) > 30) {
          Fail("an incremental change never reached the database; the service wrote:\n" +
               syncd.Output());
        }
        if (!found) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ms.push_back(Since(t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mysql_close(reader);
    std::sort(ms.begin(), ms.end());
    const std::vector<double> ref = ReferenceLatency(samples);
    const std::string what = "event to row, engine idle (" + std::to_string(samples) + " events)";
    const char* reference = "one GetResources call and one upsert, minimal client";
    table_.Add({what + ": median", ms[ms.size() / 2], "ms", reference, ref[ref.size() / 2], false});
    table_.Add({what + ": 99th percentile", Percentile99(ms), "ms", reference, Percentile99(ref),
                false});
  }

  static double Percentile99(const std::vector<double>& sorted) {
    return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  }

  // The reference for the event to row: from the same change put into the
  // cloud, one GetResources call for the record on a channel already open,
  // its payload decoded and one upsert of it (the direct loop's
  // statements, autocommitted), on a database of its own. Sorted
  // milliseconds.
  std::vector<double> ReferenceLatency(int samples) {
    ScratchDatabase db(env_.db);
    DirectLoop direct(Settings(db));
    std::ifstream ca(env_.certs.ca_cert);
    std::stringstream pem;
    pem << ca.rdbuf();
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = pem.str();
    auto stub = robot_api_server::RobotApiServer::NewStub(
        grpc::CreateChannel(cloud_->api_address(), grpc::SslCredentials(tls)));
    std::vector<double> ms;
    for (int i = -1; i < samples; ++i) {
      const std::string uuid = UUID::NewV4().String();
      const auto t0 = BenchClock::now();
      Command("put cron_task " + TaskJson(uuid, "reference " + std::to_string(i)));
      grpc::ClientContext context;
      robot_api_server::ListResourceReq request;
      request.mutable_resource_desc()->set_type(robot_api_server::ResourceTypeCronTask);
      request.mutable_resource_desc()->set_uuid(uuid);
      auto reader = stub->GetResources(&context, request);
      robot_api_server::ListResourceResp resp;
      CronTask task;
      while (reader->Read(&resp)) {
        try {
          const nlohmann::json doc = nlohmann::json::parse(resp.resource().msg_pack());
          task.UUID = UUID::Parse(doc.at("uuid").get<std::string>()).value;
          task.RobotID = doc.at("robot_id").get<std::string>();
          task.Name = doc.at("name").get<std::string>();
          task.Desc = doc.at("desc").get<std::string>();
          task.CronTime = doc.at("cron").get<int64_t>();
          task.IsActive = doc.at("is_active").get<int64_t>();
        } catch (const nlohmann::json::exception& e) {
          Fail(std::string("the reference client could not decode the record: ") + e.what());
        }
      }
      if (!reader->Finish().ok() || task.UUID.String() != uuid) {
        Fail("the reference client did not get the record " + uuid);
      }
      direct.UpSert(task, true);
      // The first round opens the channel; it is not counted.
      if (i >= 0) ms.push_back(Since(t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (CountRows(db, "cron_task") != samples + 1) Fail("the reference client lost a row");
    std::sort(ms.begin(), ms.end());
    return ms;
  }

  // Changes to 20 cron tasks, 10 a second, each with its event; the
  // resident size is read every 10 s.
  void Steady(const Syncd& syncd, int seconds) {
    std::vector<std::string> uuids;
    for (int i = 0; i < 20; ++i) uuids.push_back(UUID::NewV4().String());
    const auto start = BenchClock::now();
    long first = -1, last = -1, highest = 0;
    for (int i = 0; Since(start) < seconds; ++i) {
      Command("put cron_task " + TaskJson(uuids[i % 20], "steady " + std::to_string(i)));
      if (i % 100 == 0) {
        last = syncd.RssKb();
        if (first < 0 && i > 0) first = last;  // after the first 10 s
        highest = std::max(highest, last);
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * (i + 1));
    }
    last = syncd.RssKb();
    if (first < 0) first = last;
    const std::string what = "RSS under 10 events/s for " + std::to_string(seconds) + " s";
    table_.Add(what + ": after 10 s", first / 1024.0, "MiB");
    table_.Add(what + ": at the end", last / 1024.0, "MiB");
    table_.Add(what + ": highest sample", std::max(highest, last) / 1024.0, "MiB");
  }

  Env env_;
  std::optional<CloudSimProcess> cloud_;
  Table table_;
  size_t big_image_size_ = 0;  // of the image the links section serves
  long rss_after_startup_kb_ = 0;
};

std::vector<int> Sizes(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

}  // namespace
}  // namespace robotsync

int main(int argc, char** argv) {
  using namespace robotsync;
  std::vector<int> records = {1000, 10000, 100000}, slow_records = {1000, 10000};
  int maps = 1000, events = 20000, latency = 300, startups = 10, steady = 180, idle = 60;
  int verify = 100000;
  int scrub_maps = 32;
  std::string sections = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--records") {
      records = Sizes(value);
    } else if (flag == "--slow-records") {
      slow_records = Sizes(value);
    } else if (flag == "--maps") {
      maps = std::atoi(value.c_str());
    } else if (flag == "--events") {
      events = std::atoi(value.c_str());
    } else if (flag == "--latency") {
      latency = std::atoi(value.c_str());
    } else if (flag == "--startups") {
      startups = std::atoi(value.c_str());
    } else if (flag == "--steady") {
      steady = std::atoi(value.c_str());
    } else if (flag == "--sections") {
      sections = value;
    } else if (flag == "--verify") {
      verify = std::atoi(value.c_str());
    } else if (flag == "--scrub") {
      scrub_maps = std::atoi(value.c_str());
    } else if (flag == "--idle") {
      idle = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0 || maps < 1 || scrub_maps < 1 || events < 1 || latency < 1 || startups < 1 || steady < 10 ||
      idle < 1) {
    std::fprintf(stderr, "usage: sync_bench [--records N,N,...] [--slow-records N,N,...] "
                         "[--maps N] [--events N] [--latency N] [--startups N] "
                         "[--steady SECONDS>=10] [--idle SECONDS] "
                         "[--verify N] [--scrub MAPS] "
                         "[--sections full,slow,maps,links,verify,scrub,startup,events,idle-link]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "sync_bench: needs root: the service runs in a mount namespace\n");
    return 1;
  }

  Env env;
  env.dir = testing::MakeTempDir("sync-bench");
  env.certs = testing::SharedTestCerts();
  env.identity = testing::MakeTestIdentity(env.dir, kRobot, "mac-bench", std::string("mac-bench@") + kRobot);
  env.db = testing::SharedTestDb();
  env.s3 = testing::SharedTestS3Endpoint();
  if (const char* slow = std::getenv("ROBOT_SYNC_BENCH_SLOW_DB_HOST"); slow && *slow) {
    env.slow_db = env.db;
    env.slow_db->host = slow;
  }

  try {
    Bench bench(env);
    auto wanted = [&](const char* section) {
    return sections == "all" || ("," + sections + ",").find(std::string(",") + section + ",") !=
                                    std::string::npos;
  };
  if (wanted("full")) bench.FullSync(env.db, records, "");
  if (wanted("slow") && env.slow_db) bench.FullSync(*env.slow_db, slow_records, ", slow disk");
  if (wanted("maps")) bench.Maps(maps);
  if (wanted("links")) bench.Links();
  if (wanted("verify")) bench.Verify(verify);
  if (wanted("scrub")) bench.Scrub(scrub_maps, 512);
  if (wanted("startup")) bench.StartUp(startups);
  if (wanted("events")) bench.Events(events, latency, steady, idle);
  if (wanted("idle-link")) bench.IdleLink(idle);
    bench.table().Print();
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "sync_bench: %s\n", failure.why.c_str());
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(env.dir, ignored);
  return 0;
}
