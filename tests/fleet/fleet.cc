// A fleet of robot-syncd processes against one cloud: what the fleet costs
// the cloud and the object store, phase by phase. Each robot has its own
// database in one MariaDB server and its own map directory; all share one
// cloudsim and one S3 server, reached through a proxy that counts every
// image reply by status and body bytes. Listings and watch streams are
// timed by cloudsim itself. Loopback only; every wait is bounded.
//
//   fleet [--robots N] [--steady S] [--outage S] [--shed-rate C]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloudsim_process.h"
#include "fault_proxy.h"
#include "subprocess.h"
#include "syncd_launcher.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Every robot gets rows of its own for these tasks and maps, while the image objects are shared: 5
// maps of 3 images make 15 objects in the store, whatever the number of robots.
constexpr int kTasks = 50;
constexpr int kMaps = 5;
constexpr size_t kImageBytes = 256 * 1024;
// The two arrays are parallel: slot i of a map's row holds the key of an object named after file
// i, so slot 0 pairs inuse_addr with map.pgm. HasEverything looks for the same file names on disk,
// so a change of order or name must be made in both arrays.
constexpr const char* kImageColumns[] = {"inuse_addr", "original_addr", "thumbnail"};
constexpr const char* kImageFiles[] = {"map.pgm", "usemap.pgm", "thumbnail.pgm"};
// Bounds of the waits for the fleet to converge.
constexpr auto kConvergeLimit = std::chrono::seconds(240);
// Also the grain of the convergence delays: a robot that is done just after a check is noticed one
// poll later.
constexpr auto kPoll = std::chrono::milliseconds(200);
// A phase ends once neither a listing nor an image reply came for kQuiet.
constexpr auto kQuiet = std::chrono::seconds(2);
// When this runs out Settle returns all the same, and replies that come later are counted in the
// next row.
constexpr auto kSettleLimit = std::chrono::seconds(60);
// Below this many robots a share of the fleet per second means little, and
// those goals are not judged.
constexpr int kFleetSized = 8;

struct Options {
  int robots = 20;
  int steady_s = 20;
  int outage_s = 90;
  // Listings a second the cloud has room for when it recovers busy.
  int shed_rate = 10;
};

// Image replies seen by the proxy: counts by status, and bytes of 200 bodies.
struct ImageTally {
  int ok = 0;
  int not_modified = 0;
  int other = 0;
  // Added up as the bytes pass, not taken from Content-Length, so a body cut short counts for what
  // came through.
  int64_t body_bytes = 0;
};

// Follows the HTTP replies on each proxied connection: status lines,
// Content-Length, and the body bytes that pass.
class ReplyCounter {
 public:
  // An empty piece drops what is kept about the connection. Otherwise a piece may hold part of a
  // head, part of a body, or the end of one reply and the start of the next. With "Content-Length:
  // 5" and "abc" after the head, body_left goes from 5 to 2; if the next piece is "de" and a new
  // head, two bytes finish the body and the loop goes on with the head.
  void Feed(uint64_t connection, std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (bytes.empty()) {
      connections_.erase(connection);
      return;
    }
    Connection& c = connections_[connection];
    while (!bytes.empty()) {
      if (c.body_left > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(c.body_left, bytes.size()));
        if (c.status == 200) tally_.body_bytes += static_cast<int64_t>(n);
        c.body_left -= static_cast<int64_t>(n);
        bytes.remove_prefix(n);
        continue;
      }
      // A head can arrive in several pieces, so it is gathered per connection until the blank line
      // that ends it. What follows that line is copied out before the head is cleared.
      c.head.append(bytes);
      bytes = {};
      const size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string rest = c.head.substr(end + 4);
      Head(c, c.head.substr(0, end));
      c.head.clear();
      bytes = Keep(std::move(rest));
    }
  }

  // Replies seen in all.
  int64_t Seen() {
    // Take leaves this count alone, so Settle can compare two readings without disturbing the
    // tally of the phase.
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Starts a new tally but keeps the state of the connections: a body under way at the cut has its
  // reply in this tally and its remaining bytes in the next.
  ImageTally Take() {
    std::lock_guard lock(mu_);
    ImageTally t = tally_;
    tally_ = {};
    return t;
  }

 private:
  // While body_left is above zero the next bytes belong to the body of the reply with this status;
  // at zero they belong to a head.
  struct Connection {
    std::string head;
    int status = 0;
    int64_t body_left = 0;
  };

  // One reply's head: its status counts, and its body is what follows.
  void Head(Connection& c, const std::string& head) {
    // In "HTTP/1.1 304 Not Modified" the first space is at 8, so the number is read from 9 and
    // ends at the next space. Without a space, npos + 1 wraps to 0 and the line is read from its
    // start, which gives 0 for text and counts as other.
    c.status = std::atoi(head.c_str() + std::min(head.find(' ') + 1, head.size()));
    ++seen_;
    if (c.status == 200) {
      ++tally_.ok;
    } else if (c.status == 304) {
      ++tally_.not_modified;
    } else {
      ++tally_.other;
    }
    // Header names are case-insensitive in HTTP, so the search runs on a lower-case copy.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of the searched text, line break and colon included. A 304 may state the
    // length of the image it stands for but carries no body; waiting for those bytes would swallow
    // the next reply's head. A reply without the header is taken to have no body.
    c.body_left = (at == std::string::npos || c.status == 304) ? 0 : std::atoll(lower.c_str() + at + 17);
  }

  // The rest of a piece after a head is fed again from storage of our own.
  std::string_view Keep(std::string rest) {
    // The returned view stays valid until the next call. Feed has by then copied the old view into
    // c.head, so overwriting it does no harm, and one buffer serves all connections because mu_ is
    // held throughout.
    spill_ = std::move(rest);
    return spill_;
  }

  std::mutex mu_;
  std::map<uint64_t, Connection> connections_;
  ImageTally tally_;
  int64_t seen_ = 0;
  std::string spill_;
};

// Ids are computed, not random, so that a later phase can address the same row: task 10 of robot 3
// is f1ee7003-0000-4000-8000-00000000000a. The second group, 0000 or 0001, keeps tasks and maps
// apart.
std::string TaskUuid(int robot, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", 0xf1ee7000 + robot, i); }
std::string MapUuid(int robot, int i) { return fmt::format("{:08x}-0001-4000-8000-{:012x}", 0xf1ee7000 + robot, i); }
// The key has no robot in it: all robots fetch the same objects.
std::string ImageKey(int map, int slot) { return fmt::format("fleet/map{}/{}", map, kImageFiles[slot]); }

// One robot: its identity, database, map directory and process.
struct Robot {
  int index = 0;
  std::string id;
  std::string dir;
  std::unique_ptr<ScratchDatabase> db;
  std::string config;
  TestIdentity identity;
  // Declared last, so it is destroyed first, before the database the process works on.
  std::unique_ptr<BackgroundProcess> process;
};

class Fleet {
 public:
  explicit Fleet(Options options) : options_(options) {}
  int Run();

 private:
  bool SetUp();
  // The object-storage settings all robots share (through the proxy).
  std::string S3Settings() const { return dir_ + "/s3.json"; }
  // Robot "r"'s service: its database, map root and identity, the shared cloud.
  SyncdSetup Setup(const Robot& r) const;
  void StartRobot(Robot& r);
  void StartAll();
  void StopAll();
  void PutTask(int robot, int i, const std::string& name);
  // When "done" first held for each robot, as a delay from "from"; an empty
  // result when some robot never got there within the bound.
  std::vector<double> WaitForAll(Clock::time_point from, const std::function<bool(Robot&)>& done);
  bool HasEverything(Robot& r);
  // The API answers UNAVAILABLE; task "task" of every robot is renamed
  // "name" in the cloud, and one event reaches every robot.
  void BeginOutage(int task, const std::string& name);
  // When each robot held task "task" under "name", from "from".
  std::vector<double> WaitForTaskName(Clock::time_point from, int task, const std::string& name);
  int64_t CloudNow();
  // Waits, bounded, until the traffic a phase set off has ended, so that
  // each row counts its own.
  void Settle();
  // Cloud times (ms) of listings, or of stream openings, from "since" on.
  std::vector<int64_t> Times(const std::string& verb, int64_t since);
  // The listings from "since" on (cloud ms), and whether the cloud refused
  // each for its load.
  struct Listing {
    int64_t at;
    bool refused;
  };
  std::vector<Listing> ListingsSince(int64_t since);
  struct Row {
    std::string phase;
    std::string listings = "-";  // per robot
    std::string busiest_listings = "-";
    ImageTally images;
    std::string busiest_reconnects = "-";
    std::string converged = "-";
    std::string shed = "-";  // listings refused while the cloud shed load
    std::string listing_kib = "-";  // per robot
  };
  // A table row for the phase that just ended, with the image replies
  // since the last one.
  Row& NewRow(const std::string& phase);
  void Listings(Row& row, const std::vector<int64_t>& times);
  void Converged(Row& row, const std::vector<double>& delays);
  void Goal(bool met, const std::string& what);
  // The machine's load, noted at the end of each phase.
  void NoteLoad();
  // What the robots hold in memory now, as a line of the report.
  std::string MemoryLine();
  int Report();

  void ColdStart();
  void Steady();
  void Restart();
  void Outage();
  void BusyRecovery();
  void NamedWindow();
  void Resync();
  void WatchEnd();

  const Options options_;
  std::string dir_;
  TestCerts certs_;
  std::unique_ptr<CloudSimProcess> cloud_;
  std::unique_ptr<FaultProxy> s3_proxy_;
  ReplyCounter replies_;
  std::vector<Robot> robots_;
  std::vector<Row> rows_;
  std::vector<std::string> goals_;
  bool goals_met_ = true;
  double max_load_ = 0;  // the 1-minute load average
  // When the last robot converged after the plain outage's recovery.
  double plain_recovery_s_ = 0;
  std::string memory_;
  Clock::time_point started_ = Clock::now();
};

// The most events that fall in any one-second window.
int BusiestSecond(std::vector<int64_t> times) {
  // A window slides over the sorted times. For 0, 400, 999, 1000 and 1500 the answer is 3: at 1000
  // the event at 0 drops out, since events exactly 1000 ms apart do not share a window. No events
  // give 0.
  std::sort(times.begin(), times.end());
  int best = 0;
  size_t first = 0;
  for (size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= 1000) ++first;
    best = std::max(best, static_cast<int>(last - first + 1));
  }
  return best;
}

std::string Share(int part, int whole) {
  // A phase without listings has no share to show, and the division would be by zero.
  if (whole == 0) return "-";
  return fmt::format("{} ({:.0f}%)", part, 100.0 * part / whole);
}

bool Fleet::SetUp() {
  dir_ = MakeTempDir("fleet");
  certs_ = SharedTestCerts();
  cloud_ = std::make_unique<CloudSimProcess>(CLOUDSIM_PATH, certs_.server_cert, certs_.server_key,
                                             std::vector<std::string>{"--data", dir_ + "/cloud"});
  s3_proxy_ = std::make_unique<FaultProxy>(SharedTestS3Endpoint());
  if (!cloud_->ok() || !s3_proxy_->ok()) return false;
  // The tap is in place before any robot starts, so no reply goes uncounted.
  s3_proxy_->SetReplyTap([this](uint64_t c, std::string_view b) { replies_.Feed(c, b); });
  for (int m = 0; m < kMaps; ++m) {
    for (int slot = 0; slot < 3; ++slot) {
      std::string image(kImageBytes, '\0');
      // The offset m * 7 + slot differs for each of the 15 images and stays below 251, so no two
      // have the same content: map 0 slot 0 begins with byte 0, map 1 slot 2 with byte 9.
      for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 31 + m * 7 + slot) % 251);
      // Uploads go straight to the S3 server; only the robots' settings name the proxy, so the
      // tally holds nothing of the set-up.
      PutTestObject(SharedTestS3Endpoint(), ImageKey(m, slot), image, dir_);
    }
  }
  WriteS3Settings(S3Settings(), s3_proxy_->address());
  // Sized once, before references to its elements are taken.
  robots_.resize(static_cast<size_t>(options_.robots));
  for (int i = 0; i < options_.robots; ++i) {
    Robot& r = robots_[static_cast<size_t>(i)];
    r.index = i;
    r.id = fmt::format("fleet-robot-{:03}", i);
    r.dir = dir_ + "/" + r.id;
    fs::create_directories(r.dir);
    r.db = std::make_unique<ScratchDatabase>();
    r.identity = MakeTestIdentity(r.dir, r.id, "mac-" + std::to_string(i), "mac-" + std::to_string(i) + "@" + r.id);
    // Setup reads the robot's directory, database and identity, so all three must be there first.
    r.config = WriteSyncdConfig(Setup(r));
    for (int t = 0; t < kTasks; ++t) PutTask(i, t, "task " + std::to_string(t));
    for (int m = 0; m < kMaps; ++m) {
      json doc = {{"uuid", MapUuid(i, m)}, {"robot_id", r.id}, {"name", "map " + std::to_string(m)},
                  {"resolution", 0.05}};
      for (int slot = 0; slot < 3; ++slot) doc[kImageColumns[slot]] = ImageKey(m, slot);
      if (!cloud_->Ok("put-quiet work_map " + doc.dump())) return false;
    }
  }
  return true;
}

void Fleet::PutTask(int robot, int i, const std::string& name) {
  // The robot's id must be set already. Writing the same robot and index again addresses the same
  // uuid, which is how the outage phase renames task 0.
  const json doc = {{"uuid", TaskUuid(robot, i)}, {"robot_id", robots_[static_cast<size_t>(robot)].id},
                    {"name", name}, {"desc", "{}"}, {"cron", 3600 + i}, {"is_active", 1}};
  cloud_->Ok("put-quiet cron_task " + doc.dump());
}

SyncdSetup Fleet::Setup(const Robot& r) const {
  SyncdSetup s = SyncdSetupFor(ROBOT_SYNCD_PATH, r.dir, *cloud_, *r.db);
  s.s3_settings = S3Settings();
  s.ca_cert = certs_.ca_cert;
  s.identity = r.identity;
  return s;
}

// A restart reuses the config file written in SetUp, together with the same directory and
// database.
void Fleet::StartRobot(Robot& r) { r.process = StartSyncd(Setup(r), r.config); }

void Fleet::StartAll() {
  for (Robot& r : robots_) StartRobot(r);
}

void Fleet::StopAll() {
  // All robots are signalled before the first handle is dropped, so that they shut down side by
  // side and not one after the other.
  for (Robot& r : robots_) {
    if (r.process) r.process->Kill(SIGTERM);
  }
  for (Robot& r : robots_) r.process.reset();
}

void Fleet::Settle() {
  const Clock::time_point deadline = Clock::now() + kSettleLimit;
  // Listings and image replies are added into one number; a change in it restarts the quiet
  // period. Even with no traffic at all the wait lasts kQuiet.
  auto traffic = [this] { return Times("request-times", 0).size() + static_cast<size_t>(replies_.Seen()); };
  size_t seen = traffic();
  Clock::time_point changed = Clock::now();
  while (Clock::now() - changed < kQuiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    if (const size_t now = traffic(); now != seen) {
      seen = now;
      changed = Clock::now();
    }
  }
}

// Request and stream times are stamped by the cloud, so the start of a phase is read from the same
// clock. Delays seen from this side use the steady clock instead, and the two are not mixed.
int64_t Fleet::CloudNow() { return std::atoll(cloud_->Command("clock").c_str()); }

std::vector<Fleet::Listing> Fleet::ListingsSince(int64_t since) {
  std::vector<Listing> out;
  std::istringstream lines(cloud_->Command("request-times"));
  for (std::string line; std::getline(lines, line);) {
    const int64_t t = std::atoll(line.c_str());
    if (line.empty() || line == "ok" || t < since) continue;
    out.push_back({t, line.size() > 5 && line.compare(line.size() - 5, 5, " shed") == 0});
  }
  return out;
}

std::vector<int64_t> Fleet::Times(const std::string& verb, int64_t since) {
  std::vector<int64_t> out;
  std::istringstream lines(cloud_->Command(verb));
  for (std::string line; std::getline(lines, line);) {
    const int64_t t = std::atoll(line.c_str());
    // An empty line would read as 0 and pass the test when "since" is 0, as Settle asks.
    if (!line.empty() && t >= since) out.push_back(t);
  }
  return out;
}

// The two counts come first, so the disk is looked at only once all rows are there. Images are
// compared by size, not by content.
bool Fleet::HasEverything(Robot& r) {
  const auto tasks = r.db->Query("SELECT COUNT(*) AS n FROM cron_task WHERE deleted = 0");
  const auto maps = r.db->Query("SELECT COUNT(*) AS n FROM work_map WHERE deleted = 0");
  if (tasks.empty() || maps.empty() || tasks[0].at("n") != std::to_string(kTasks) ||
      maps[0].at("n") != std::to_string(kMaps)) {
    return false;
  }
  for (int m = 0; m < kMaps; ++m) {
    for (const char* file : kImageFiles) {
      std::error_code ec;
      // With an error code, file_size does not throw for a missing file but returns the largest
      // value of its type, which differs from kImageBytes.
      if (fs::file_size(fs::path(r.dir) / "maps" / MapUuid(r.index, m) / file, ec) != kImageBytes) return false;
    }
  }
  return true;
}

std::vector<double> Fleet::WaitForAll(Clock::time_point from, const std::function<bool(Robot&)>& done) {
  // -1 marks a robot that is not done yet. Once its delay is set it is not asked again, so the
  // first time "done" held is what stays.
  std::vector<double> at(robots_.size(), -1);
  size_t left = robots_.size();
  while (left > 0 && Clock::now() - from < kConvergeLimit) {
    for (size_t i = 0; i < robots_.size(); ++i) {
      if (at[i] >= 0 || !done(robots_[i])) continue;
      at[i] = std::chrono::duration<double>(Clock::now() - from).count();
      --left;
    }
    if (left > 0) std::this_thread::sleep_for(kPoll);
  }
  if (left > 0) return {};
  return at;
}

void Fleet::NoteLoad() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  if (in >> load) max_load_ = std::max(max_load_, load);
}

std::string Fleet::MemoryLine() {
  // VmRSS now and VmHWM, the peak, of each robot's process, in MiB.
  std::vector<double> rss, peak;
  for (Robot& r : robots_) {
    if (!r.process) continue;
    std::ifstream status("/proc/" + std::to_string(r.process->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss.push_back(std::atof(line.c_str() + 6) / 1024);
      if (line.rfind("VmHWM:", 0) == 0) peak.push_back(std::atof(line.c_str() + 6) / 1024);
    }
  }
  if (rss.empty() || peak.empty()) return "robots' memory: not read";
  std::sort(rss.begin(), rss.end());
  std::sort(peak.begin(), peak.end());
  return fmt::format("robots' RSS now: {:.1f} / {:.1f} / {:.1f} MiB (least / median / most); peak "
                     "RSS: {:.1f} / {:.1f} / {:.1f} MiB",
                     rss.front(), rss[rss.size() / 2], rss.back(), peak.front(),
                     peak[peak.size() / 2], peak.back());
}

void Fleet::BeginOutage(int task, const std::string& name) {
  cloud_->Ok("api-mode status 14 the service is unavailable");
  for (int i = 0; i < options_.robots; ++i) PutTask(i, task, name);
  cloud_->Ok("events 1 2 cloud_cron_task -");
}

std::vector<double> Fleet::WaitForTaskName(Clock::time_point from, int task,
                                           const std::string& name) {
  return WaitForAll(from, [&](Robot& r) {
    const auto rows = r.db->Query("SELECT name FROM cron_task WHERE uuid = '" +
                                  TaskUuid(r.index, task) + "'");
    return !rows.empty() && rows[0].at("name") == name;
  });
}

Fleet::Row& Fleet::NewRow(const std::string& phase) {
  NoteLoad();
  Row row;
  row.phase = phase;
  row.images = replies_.Take();
  rows_.push_back(row);
  std::printf("fleet: %s done\n", phase.c_str());
  std::fflush(stdout);
  return rows_.back();
}

void Fleet::Listings(Row& row, const std::vector<int64_t>& times) {
  row.listings = fmt::format("{:.1f}", static_cast<double>(times.size()) / options_.robots);
  row.busiest_listings = Share(BusiestSecond(times), static_cast<int>(times.size()));
}

void Fleet::Converged(Row& row, const std::vector<double>& delays) {
  // The slowest robot decides; an empty result means that at least one did not get there.
  row.converged = delays.empty() ? "NOT within " + std::to_string(kConvergeLimit.count()) + " s"
                                 : fmt::format("{:.1f} s", *std::max_element(delays.begin(), delays.end()));
}

void Fleet::Goal(bool met, const std::string& what) {
  goals_.push_back(std::string(met ? "met:    " : "MISSED: ") + what);
  // One missed goal is enough to make the exit status 1, whatever the later goals say.
  goals_met_ = goals_met_ && met;
}

// Every robot at once, as a fleet powered up together.
void Fleet::ColdStart() {
  const int64_t since = CloudNow();
  const Clock::time_point from = Clock::now();
  StartAll();
  const auto converged = WaitForAll(from, [this](Robot& r) { return HasEverything(r); });
  Settle();
  Row& row = NewRow("cold start");
  Listings(row, Times("request-times", since));
  Converged(row, converged);
  Goal(!converged.empty(), "cold start: every robot holds every row and image");
}

// Nothing changes, and nothing should move.
void Fleet::Steady() {
  // The settling of the cold start has already let its traffic end, so whatever shows up from here
  // on was started by an idle fleet.
  const int64_t since = CloudNow();
  std::this_thread::sleep_for(std::chrono::seconds(options_.steady_s));
  const auto listings = Times("request-times", since);
  Row& row = NewRow(fmt::format("steady, {} s", options_.steady_s));
  Listings(row, listings);
  Goal(listings.empty() && row.images.ok + row.images.not_modified + row.images.other == 0,
       "steady: 0 listings and 0 image requests");
}

// Every robot restarts; nothing changed in the cloud.
void Fleet::Restart() {
  // Stopped before the time is noted, so that listings made while shutting down are left out.
  StopAll();
  const int64_t since = CloudNow();
  const Clock::time_point from = Clock::now();
  StartAll();
  // HasEverything would hold at once here, as the data of the cold start is still in place. The
  // log of the new process tells instead that it has gone through both pulls.
  const auto converged = WaitForAll(from, [](Robot& r) {
    const std::string log = r.process->Stderr();
    return log.find("finish pull all map") != std::string::npos &&
           log.find("finish pull all task") != std::string::npos;
  });
  Settle();
  Row& row = NewRow("restart, nothing changed");
  Listings(row, Times("request-times", since));
  Converged(row, converged);
  // Replies of 304 are allowed: asking whether an image changed is fine, fetching it again is not.
  Goal(!converged.empty() && row.images.body_bytes == 0,
       "restart with nothing changed: 0 MiB of image bodies");
}

// The API answers UNAVAILABLE; one event reaches every robot; the API
// comes back.
void Fleet::Outage() {
  const int64_t since = CloudNow();
  BeginOutage(0, "renamed during the outage");
  std::this_thread::sleep_for(std::chrono::seconds(options_.outage_s));
  Row& down = NewRow(fmt::format("API down {} s, one event", options_.outage_s));
  const auto during = Times("request-times", since);
  Listings(down, during);
  down.listings += fmt::format(" ({:.1f}/min)", static_cast<double>(during.size()) * 60 /
                                                    options_.outage_s / options_.robots);
  cloud_->Ok("api-mode normal");
  const int64_t recovered = CloudNow();
  const auto converged = WaitForTaskName(Clock::now(), 0, "renamed during the outage");
  Settle();
  const auto after = Times("request-times", recovered);
  Row& up = NewRow("after the API's recovery");
  Listings(up, after);
  Converged(up, converged);
  if (!converged.empty()) plain_recovery_s_ = *std::max_element(converged.begin(), converged.end());
  Goal(!converged.empty() && *std::max_element(converged.begin(), converged.end()) <= 90.0,
       "after the outage every robot converged within 90 s of the recovery");
  if (options_.robots >= kFleetSized) {
    Goal(BusiestSecond(after) * 4 <= static_cast<int>(after.size()),
         "after the outage no second holds more than 25% of the fleet's listings");
  }
}

// The API is down, one event reaches every robot, and the API comes back
// with room for only C listings a second: it sheds the rest with a
// pushback to a slot it sets aside for the robot.
void Fleet::BusyRecovery() {
  const int rate = options_.shed_rate;
  // A small fleet's listings fit in a second's room: nothing to shed.
  if (options_.robots < kFleetSized) return;
  BeginOutage(1, "renamed before a busy recovery");
  std::this_thread::sleep_for(std::chrono::seconds(options_.outage_s));
  cloud_->Ok("api-mode shed " + std::to_string(rate));
  const int64_t recovered = CloudNow();
  const auto converged = WaitForTaskName(Clock::now(), 1, "renamed before a busy recovery");
  Settle();
  cloud_->Ok("api-mode normal");
  std::vector<int64_t> all, after_first_second;
  int shed = 0;
  for (const Listing& l : ListingsSince(recovered)) {
    all.push_back(l.at);
    if (l.at >= recovered + 1000) after_first_second.push_back(l.at);
    if (l.refused) ++shed;
  }
  Row& row = NewRow(fmt::format("recovery with room for {} listings/s", rate));
  Listings(row, all);
  Converged(row, converged);
  row.shed = Share(shed, static_cast<int>(all.size()));
  // Every robot owes one global sync: a listing of each type. No robot
  // comes back before its own retry, so the plain recovery's time (and a
  // quarter more, for the randomness of every retry) bounds the limit from
  // below: for a small fleet, 1.5 x owed / C is less than a retry.
  const double owed = 2.0 * options_.robots;
  const double limit_s = std::max(1.5 * owed / rate, 1.25 * plain_recovery_s_);
  Goal(!converged.empty() && *std::max_element(converged.begin(), converged.end()) <= limit_s,
       fmt::format("busy recovery: every robot converged within {:.1f} s (the longer of 1.5 x {} "
                   "listings owed / {} per s, and 1.25 x the plain recovery's {:.1f} s)",
                   limit_s, owed, rate, plain_recovery_s_));
  const int busiest = BusiestSecond(after_first_second);
  Goal(busiest <= 1.2 * rate,
       fmt::format("busy recovery: after the first second no second held more than 1.2 x {} "
                   "listings (busiest: {})",
                   rate, busiest));
  Goal(shed * 10 <= static_cast<int>(all.size()),
       fmt::format("busy recovery: at most 10% of the listings shed ({})", row.shed));
}

// The cloud names the window itself. While it is down it answers every
// listing UNAVAILABLE with a pushback to a time of that robot's own, from
// its opening on; once open it has room for C listings a second and sheds
// the rest the same way. Each robot comes back at exactly the time it was
// named, so the cloud's room is never exceeded.
void Fleet::NamedWindow() {
  const int rate = options_.shed_rate;
  if (options_.robots < kFleetSized) return;
  const std::string name = "renamed before a named window";
  // Down long enough that every robot's minute after its last global sync
  // (lengthened by its jitter, to 90 s at most) has passed at the opening:
  // then the window alone sets when each robot comes back.
  const int64_t outage_ms = int64_t{std::max(options_.outage_s, 100)} * 1000;
  const int64_t opened = CloudNow() + outage_ms;
  cloud_->Ok(fmt::format("api-mode window {} {}", outage_ms, rate));
  const Clock::time_point opens = Clock::now() + std::chrono::milliseconds(outage_ms);
  for (int i = 0; i < options_.robots; ++i) PutTask(i, 2, name);
  cloud_->Ok("events 1 2 cloud_cron_task -");
  std::this_thread::sleep_until(opens);
  const auto converged = WaitForTaskName(opens, 2, name);
  Settle();
  cloud_->Ok("api-mode normal");
  std::vector<int64_t> all, admitted_after_first_second;
  int refused = 0;
  for (const Listing& l : ListingsSince(opened)) {
    all.push_back(l.at);
    if (l.refused) ++refused;
    if (!l.refused && l.at >= opened + 1000) admitted_after_first_second.push_back(l.at);
  }
  Row& row = NewRow(fmt::format("the cloud names the window: down {} s, then room for {} listings/s",
                                outage_ms / 1000, rate));
  Listings(row, all);
  Converged(row, converged);
  row.shed = Share(refused, static_cast<int>(all.size()));
  const int busiest = BusiestSecond(admitted_after_first_second);
  Goal(busiest <= rate,
       fmt::format("named window: after the first second the cloud admitted at most {} listings "
                   "a second (busiest: {})",
                   rate, busiest));
  Goal(refused * 10 <= static_cast<int>(all.size()),
       fmt::format("named window: at most 10% of the listings after the opening refused ({})",
                   row.shed));
  const double owed = 2.0 * options_.robots;
  const double limit_s = 1.5 * owed / rate;
  Goal(!converged.empty() && *std::max_element(converged.begin(), converged.end()) <= limit_s,
       fmt::format("named window: every robot converged within {:.1f} s of the opening (1.5 x {} "
                   "listings owed / {} per s): {}",
                   limit_s, owed, rate, row.converged));
}

// What a resync costs the cloud: every robot's global sync with nothing
// changed (asked for by SIGHUP, as systemctl reload does; a resync is the
// same sync): its listings, their bytes, and the image requests, which
// must all be answered 304.
void Fleet::Resync() {
  if (options_.robots < kFleetSized) return;
  const int64_t since = CloudNow();
  const int64_t bytes_before = std::atoll(cloud_->Command("bytes-sent").c_str());
  for (Robot& r : robots_) ::kill(r.process->pid(), SIGHUP);
  const Clock::time_point from = Clock::now();
  // Each robot's sync lists both types.
  while (static_cast<int>(Times("request-times", since).size()) < 2 * options_.robots &&
         Clock::now() - from < kConvergeLimit) {
    std::this_thread::sleep_for(kPoll);
  }
  Settle();
  const auto listings = Times("request-times", since);
  const int64_t bytes = std::atoll(cloud_->Command("bytes-sent").c_str()) - bytes_before;
  Row& row = NewRow("resync, nothing changed");
  Listings(row, listings);
  row.listing_kib = fmt::format("{:.1f}", static_cast<double>(bytes) / 1024 / options_.robots);
  Goal(static_cast<int>(listings.size()) == 2 * options_.robots && row.images.body_bytes == 0 &&
           row.images.other == 0,
       "resync with nothing changed: 2 listings per robot, 0 MiB of image bodies");
}

// The watch server ends every stream; each robot reconnects.
void Fleet::WatchEnd() {
  // Noted before the streams are ended, so that the earliest reconnection is counted too.
  const int64_t since = CloudNow();
  const Clock::time_point from = Clock::now();
  cloud_->Ok("end");
  std::vector<int64_t> reconnects = Times("stream-times", since);
  while (static_cast<int>(reconnects.size()) < options_.robots && Clock::now() - from < kConvergeLimit) {
    std::this_thread::sleep_for(kPoll);
    reconnects = Times("stream-times", since);
  }
  Settle();
  Row& row = NewRow("watch streams ended");
  Listings(row, Times("request-times", since));
  std::vector<double> back;
  // Here the delays come from the cloud's stamps: a stream opened at 12500 with "since" at 10000
  // was back after 2.5 s.
  for (int64_t t : reconnects) back.push_back(static_cast<double>(t - since) / 1000);
  Converged(row, static_cast<int>(back.size()) < options_.robots ? std::vector<double>{} : back);
  // The smallest and largest of no reconnects cannot be read below.
  if (reconnects.empty()) return;
  const auto [lo, hi] = std::minmax_element(reconnects.begin(), reconnects.end());
  const int busiest = BusiestSecond(reconnects);
  // The share is of the whole fleet, not of the reconnects seen.
  row.busiest_reconnects = Share(busiest, options_.robots) +
                           fmt::format(", spread over {:.1f} s", static_cast<double>(*hi - *lo) / 1000);
  if (options_.robots >= kFleetSized) {
    Goal(*hi - *lo >= 8000, "watch restart: reconnects spread over at least 8 s");
    Goal(busiest * 4 <= options_.robots, "watch restart: no second holds more than 25% of the fleet");
  }
}

int Fleet::Report() {
  std::printf("\n%d robots; %d tasks and %d maps of 3 x %zu KiB images each\n\n", options_.robots,
              kTasks, kMaps, kImageBytes / 1024);
  std::printf("| phase | listings per robot | KiB of listings per robot | busiest second of "
              "listings | listings shed | image replies 200 / 304 / other | MiB of image bodies per "
              "robot | busiest second of reconnects | all converged after |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows_) {
    std::printf("| %s | %s | %s | %s | %s | %d / %d / %d | %.2f | %s | %s |\n", r.phase.c_str(),
                r.listings.c_str(), r.listing_kib.c_str(), r.busiest_listings.c_str(),
                r.shed.c_str(), r.images.ok,
                r.images.not_modified, r.images.other,
                static_cast<double>(r.images.body_bytes) / options_.robots / (1 << 20),
                r.busiest_reconnects.c_str(), r.converged.c_str());
  }
  std::printf("\n");
  std::printf("%s\n", memory_.c_str());
  std::printf("run: %.0f s; the machine's load (1-minute average) at most %.1f, on %u cores\n\n",
              std::chrono::duration<double>(Clock::now() - started_).count(), max_load_,
              std::thread::hardware_concurrency());
  for (const std::string& g : goals_) std::printf("%s\n", g.c_str());
  std::fflush(stdout);
  return goals_met_ ? 0 : 1;
}

int Fleet::Run() {
  if (!SetUp()) {
    std::printf("fleet: cannot start cloudsim or the proxy\n");
    return 1;
  }
  ColdStart();
  Steady();
  Restart();
  Resync();
  Outage();
  BusyRecovery();
  NamedWindow();
  WatchEnd();
  memory_ = MemoryLine();
  StopAll();
  const int status = Report();
  cloud_.reset();
  s3_proxy_.reset();
  robots_.clear();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  return status;
}

}  // namespace
}  // namespace robotsync::testing

int main(int argc, char** argv) {
  robotsync::testing::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* value = arg == "--robots"      ? &options.robots
                 : arg == "--steady"    ? &options.steady_s
                 : arg == "--outage"    ? &options.outage_s
                 : arg == "--shed-rate" ? &options.shed_rate
                                        : nullptr;
    if (value == nullptr || i + 1 >= argc || (*value = std::atoi(argv[++i])) <= 0 || *value > 500) {
      std::fprintf(stderr,
                   "usage: %s [--robots N] [--steady SECONDS] [--outage SECONDS] [--shed-rate C]\n",
                   argv[0]);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "fleet: needs root, to bind each robot's files in a mount namespace\n");
    return 2;
  }
  std::printf("fleet: %d robots, steady %d s, API outages %d s, room for %d listings/s after the "
              "second\n",
              options.robots, options.steady_s, options.outage_s, options.shed_rate);
  std::fflush(stdout);
  return robotsync::testing::Fleet(options).Run();
}
