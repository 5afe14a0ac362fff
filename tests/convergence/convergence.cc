// Convergence under faults. robot-syncd runs against cloudsim, a MariaDB
// server of this program's own and the S3 server (behind a proxy that can
// refuse or cut), through a seeded random schedule of cloud changes and
// faults. Then the faults end, the service is restarted and caught up, and
// every row of both tables and every map file must match the cloud.
//
//   convergence [--schedules N] [--seed S] [--steps K]
//
// Schedule i runs with seed S+i; "--schedules 1 --seed X" replays the
// schedule that printed seed X. Ends with "N passed, M failed"; the exit
// status is 0 only when none failed. Needs root (the service's identity files
// are bound in a mount namespace) and ROBOT_SYNC_TEST_S3_ENDPOINT.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudsim_process.h"
#include "fault_proxy.h"
#include "test_files.h"
#include "subprocess.h"
#include "syncd_launcher.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

// The identity files are made for this name. Records of the other robot are published as well, and
// none of their rows or files may turn up here.
constexpr char kRobot[] = "robot-conv";
constexpr char kOtherRobot[] = "robot-elsewhere";
constexpr auto kIdleQuiet = std::chrono::milliseconds(1500);
// Long enough for one failed global sync, the longest jittered wait after
// it (a connection pause of up to 15 s and a back-off of up to 90 s) and
// the next sync.
constexpr auto kIdleLimit = std::chrono::seconds(180);

// ---------------------------------------------------------------------------
// The cloud's records, and what each column may hold on the robot.

enum class Kind { kInt, kText, kDouble };

// Ties a cloud field to its column and says how the two are compared. CompareRecordRows finds it
// by column, then uses the key to look up the current and past values.
struct Field {
  const char* key;     // in the cloud's JSON
  const char* column;  // on the robot
  Kind kind;
  std::vector<json> values;  // what a change picks from; a zero value among them
  const char* column_default = nullptr;  // a JSON column's default, when not written
};

struct Table {
  const char* name;
  const char* event_table;
  std::vector<Field> fields;  // those a change may alter
};

const std::vector<json> kInts = {0, 1, 7, 42, 86400, 1700000000};
const std::vector<json> kNames = {"", "mop", "sweep", "edge", "night run", "lobby"};
const std::vector<json> kDoubles = {0.0, 0.05, 0.125, 0.25, 0.65, 1.5};

const Table kCronTask = {"cron_task", "cloud_cron_task",
                         {
                             {"task_type", "task_type", Kind::kInt, {0, 1, 2, 3}},
                             {"name", "name", Kind::kText, kNames},
                             {"user_id", "user_id", Kind::kInt, {0, 5, 99, 2147483647}},
                             // Never empty: the column holds JSON.
                             {"desc", "desc", Kind::kText, {"{}", "{\"zone\":1}", "[1,2]"}},
                             {"cron", "cron_time", Kind::kInt, kInts},
                             {"cron_interval", "cron_interval", Kind::kInt, kInts},
                             {"is_active", "is_active", Kind::kInt, {0, 1}},
                         }};

// The image fields are left out because their values are object keys that NewImage creates. Three
// columns name a default: when the cloud's text is empty, HoldsZero also accepts that default, for
// example "[]" in zones.
const Table kWorkMap = {
    "work_map", "cloud_work_map",
    {
        {"name", "name", Kind::kText, kNames},
        {"building", "building", Kind::kText, {"", "A", "B2"}},
        {"floor", "floor", Kind::kText, {"", "1", "-2"}},
        {"user_id", "user_id", Kind::kText, {"", "u1", "u2"}},
        {"zones", "zones", Kind::kText, {"", "[]", "[1,2]", "[{\"x\":1}]"}, "[]"},
        {"pbstream_addr", "pbstream_addr", Kind::kText, {"", "pb/1", "pb/2"}},
        {"import_pkg", "import_pkg", Kind::kText, {"", "pkg-a", "pkg-b"}},
        {"resolution", "resolution", Kind::kDouble, kDoubles},
        {"origin", "origin", Kind::kText, {"", "0,0,0", "1.5,-2,0"}},
        {"occupied_thresh", "occupied_thresh", Kind::kDouble, kDoubles},
        {"free_thresh", "free_thresh", Kind::kDouble, kDoubles},
        {"rotation", "rotation", Kind::kDouble, kDoubles},
        {"edit_layouts", "edit_layouts", Kind::kText, {"", "[]", "[{\"w\":3}]"}, "[]"},
        {"segmentation", "segmentation", Kind::kText, {"", "{}", "{\"r\":[1]}"}, "{}"},
        {"pre_map_id", "pre_map_id", Kind::kText, {"", "pre-1", "pre-2"}},
    }};

// Set on creation, on deletion and on resurrection; never picked at random.
const std::vector<Field> kLifeFields = {
    {"created_on", "created_on", Kind::kInt, {}},
    {"deleted_on", "deleted_on", Kind::kInt, {}},
    {"deleted", "deleted", Kind::kInt, {}},
};

struct Image {
  const char* key;   // the record's field naming the object
  const char* file;  // in the map's directory
};
// The position in this array is the slot number that NewImage takes and that indexes a record's
// image_contents.
const std::array<Image, 3> kImages = {{{"inuse_addr", "map.pgm"},
                                       {"original_addr", "usemap.pgm"},
                                       {"thumbnail", "thumbnail.pgm"}}};
const std::set<std::string> kImageFiles = {"map.pgm", "usemap.pgm", "thumbnail.pgm"};

// The model of one cloud record: what the cloud holds now and all it held before. The comparison
// needs the history because a field that is now zero may keep an old value on the robot.
struct Record {
  const Table* table = nullptr;
  std::string uuid;
  std::string robot;
  bool created = false;
  json doc;                                       // as the cloud has it now
  // Filled from the whole document at the end of each change, so it also covers the image keys and
  // the deletion fields.
  std::map<std::string, std::vector<json>> seen;  // every value each field has had
  int resurrections = 0;
  std::array<std::vector<std::string>, 3> image_contents;  // every content each image had

  bool ours() const { return robot == kRobot; }
  // Valid only once the record is created: until then doc is null, and value() throws on a null
  // document.
  bool deleted() const { return doc.value("deleted", 0) != 0; }
};

// Returns null for uuid, robot_id and the image columns, which the caller treats on its own. The
// pointer refers to a static table and stays valid.
const Field* FindField(const Record& r, const std::string& column) {
  for (const Field& f : r.table->fields) {
    if (column == f.column) return &f;
  }
  for (const Field& f : kLifeFields) {
    if (column == f.column) return &f;
  }
  return nullptr;
}

// Decides which of the two comparison rules applies to a field. Only an empty string counts as
// zero text; "{}" and "[]" do not. Floats are tested before the integer read, which would truncate
// 0.05 to 0.
bool IsZero(const json& v) {
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_number_float()) return v.get<double>() == 0.0;
  return v.get<int64_t>() == 0;
}

// Strict match of a database cell with a cloud value; NULL never matches. Integers and text are
// compared as text, while doubles are parsed first, so "0.650" equals 0.65.
bool Holds(Kind kind, const std::optional<std::string>& cell, const json& v) {
  if (!cell) return false;
  switch (kind) {
    case Kind::kInt:
      return *cell == std::to_string(v.get<int64_t>());
    case Kind::kDouble:
      return std::strtod(cell->c_str(), nullptr) == v.get<double>();
    case Kind::kText:
      return *cell == v.get<std::string>();
  }
  return false;
}

// Looser than Holds: a zero value may appear as NULL, as the column's default, or as the zero of
// its kind.
bool HoldsZero(const Field& f, const std::optional<std::string>& cell) {
  if (!cell) return true;
  if (f.column_default != nullptr && *cell == f.column_default) return true;
  switch (f.kind) {
    case Kind::kInt:
      return *cell == "0";
    case Kind::kDouble:
      return std::strtod(cell->c_str(), nullptr) == 0.0;
    case Kind::kText:
      return cell->empty();
  }
  return false;
}

std::string Show(const std::optional<std::string>& cell) {
  return cell ? "'" + *cell + "'" : "NULL";
}

// ---------------------------------------------------------------------------
// One schedule.

struct RunEnv {
  std::string dir;  // shared by all schedules: certificates, identity
  TestCerts certs;
  TestIdentity identity;
  // Borrowed, like tally below: both point at locals of main, which outlive each schedule.
  OwnMariaDb* mariadb = nullptr;
  std::string s3_endpoint;
  std::map<std::string, int>* tally = nullptr;  // steps of every schedule, by kind
};

// One seeded run from set-up to verdict. Random choices all come from rng_, so a seed fixes the
// records, steps and contents, though not how they interleave with the service. Adding, removing
// or reordering a draw changes what an already printed seed replays.
class Schedule {
 public:
  Schedule(const RunEnv& env, uint64_t seed, int steps)
      : env_(env), seed_(seed), steps_(steps), rng_(seed) {}

  // True when the robot ended with exactly the cloud's data.
  bool Run();
  const std::string& dir() const { return dir_; }

 private:
  // Setting up.
  void MakeRecords();
  // The service's setup: this schedule's cloud, database, map root and
  // object store (through the proxy), the run's authority and identity.
  SyncdSetup Setup() const;
  std::string WriteConfig();
  void StartService();
  void StopService(int sig);

  // Steps.
  void Step();
  void Change(Record& r);
  void NewImage(Record& r, size_t slot);
  void Publish(Record& r);
  void FaultApi();
  void FaultObjectStorage();
  void RestartDatabase();
  void KillService();

  // The end.
  void Quiesce();
  bool WaitUntilIdle();
  void CompareRows();
  void CompareRecordRows(const Record& r, const std::vector<Row>& rows);
  void CompareFiles();

  // Uniform over 0 to n-1, so n must be at least 1. Chance builds on it: Chance(15) is true for
  // the draws 0 to 14.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <typename T>
  const T& OneOf(const std::vector<T>& v) {
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }
  void Sleep(int max_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Pick(max_ms))); }
  void Note(const std::string& step) { steps_done_.push_back(step); }
  void Count(const std::string& kind) { ++(*env_.tally)[kind]; }
  void Differ(const std::string& what) { differences_.push_back(what); }
  void Command(const std::string& line);

  // A reference, so the environment must outlive the schedule.
  const RunEnv& env_;
  const uint64_t seed_;
  const int steps_;
  Rng rng_;
  std::string dir_;
  std::string prefix_;  // of this schedule's objects
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<CloudSimProcess> cloud_;
  std::unique_ptr<FaultProxy> s3_proxy_;
  std::unique_ptr<BackgroundProcess> syncd_;
  std::string config_;
  // Also numbers the log files, so each run of the service leaves its own.
  int service_runs_ = 0;
  // Mirrors the simulator's API server, so that api-stop is sent only while it is up and api-start
  // only while it is down.
  bool api_stopped_ = false;
  int64_t next_seq_ = 500000;
  int next_object_ = 0;
  std::vector<Record> records_;
  // Replacing an image in place overwrites its entry here; the earlier bytes survive only in the
  // record's image_contents.
  std::map<std::string, std::string> objects_;  // key -> content, as stored now
  std::vector<std::string> steps_done_;
  std::vector<std::string> differences_;
};

// A refused command means the cloud is not in the state the model assumes, so it is recorded as a
// difference and fails the schedule, which still runs to its end.
void Schedule::Command(const std::string& line) {
  const std::string reply = cloud_->Command(line);
  if (reply.rfind("error", 0) == 0) Differ("cloudsim refused \"" + line + "\": " + reply);
}

// Only fixes identity and owner. The records stay uncreated, and so unknown to the cloud, until
// Change first picks them.
void Schedule::MakeRecords() {
  auto uuid = [this] {
    std::uniform_int_distribution<uint32_t> hex(0, 15);
    std::string u;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) u += '-';
      // Digits 12 and 16 are the version and variant of a version 4 UUID. The first is fixed at 4;
      // the second falls in 8 to b, so a draw of 6 gives 8 + 2 = 10, the digit "a".
      const uint32_t d = i == 12 ? 4 : i == 16 ? 8 + hex(rng_) % 4 : hex(rng_);
      u += "0123456789abcdef"[d];
    }
    return u;
  };
  // Five tasks and three maps; the last of each belongs to another robot.
  for (int i = 0; i < 8; ++i) {
    Record r;
    r.table = i < 5 ? &kCronTask : &kWorkMap;
    r.uuid = uuid();
    r.robot = (i == 4 || i == 7) ? kOtherRobot : kRobot;
    records_.push_back(std::move(r));
  }
}

// Reads cloud_ and db_, so both must exist before the config is written or the service started.
SyncdSetup Schedule::Setup() const {
  SyncdSetup s = SyncdSetupFor(ROBOT_SYNCD_PATH, dir_, *cloud_, *db_);
  s.s3_settings = dir_ + "/s3.json";
  s.ca_cert = env_.certs.ca_cert;
  s.identity = env_.identity;
  return s;
}

std::string Schedule::WriteConfig() {
  const SyncdSetup setup = Setup();
  // The service is given the proxy's address, while NewImage uploads to the real endpoint. Storage
  // faults therefore hit the service's downloads and never the test's own uploads.
  WriteS3Settings(setup.s3_settings, s3_proxy_->address());
  return WriteSyncdConfig(setup);
}

void Schedule::StartService() {
  ++service_runs_;
  // Each start uses the same config, database and directory, so a restarted service finds what the
  // previous run left.
  syncd_ = StartSyncd(Setup(), config_);
}

// Keeps what the run logged, for a failure's report.
void Schedule::StopService(int sig) {
  // Makes a second stop harmless.
  if (!syncd_) return;
  syncd_->Kill(sig);
  // Must come before the reset, which destroys the process object that holds the log.
  std::ofstream(dir_ + "/syncd-" + std::to_string(service_runs_) + ".log") << syncd_->Stderr();
  syncd_.reset();
}

// Uploads new content and points the record at it, without publishing. The caller publishes
// afterwards, so the cloud never names an object that is not stored yet.
void Schedule::NewImage(Record& r, size_t slot) {
  // Small, or large enough that a cut lands mid-body.
  static const int kSizes[] = {16, 4096, 70000, 300000};
  const int size = kSizes[Pick(4)];
  // A valid binary PGM header for an image one pixel high. Size 16 gives 12 header bytes and 16
  // pixels, 28 bytes in all.
  std::string content = "P5\n" + std::to_string(size) + " 1\n255\n";
  for (int i = 0; i < size; ++i) content += static_cast<char>(rng_() & 0xff);
  std::string key;
  const std::string current = r.doc.value(kImages[slot].key, "");
  // The harder case for the service: the key in the record stays the same while the bytes behind
  // it change, so comparing keys alone would miss it.
  if (!current.empty() && Chance(40)) {
    key = current;  // replaced in place
  } else {
    // The counter is never reset within a schedule, and the prefix holds the process id and the
    // seed, so a new key does not meet an older object.
    key = prefix_ + r.uuid.substr(0, 8) + "/" + std::to_string(next_object_++) + ".pgm";
  }
  PutTestObject(env_.s3_endpoint, key, content, dir_);
  Count(key == current ? "image replaced in place" : "image under a new key");
  objects_[key] = content;
  r.doc[kImages[slot].key] = key;
  r.image_contents[slot].push_back(content);
}

// Makes one change in the model, then publishes it. An uncreated record is created; a live one is
// deleted 15% of the time and a deleted one revived half the time. Otherwise fields are updated,
// which can also happen to a record while it is deleted.
void Schedule::Change(Record& r) {
  std::string what;
  if (!r.created) {
    r.created = true;
    r.doc = {{"uuid", r.uuid}, {"robot_id", r.robot}, {"deleted", 0}, {"deleted_on", 0},
             {"created_on", 1600000000 + Pick(1000000)}};
    // Each field gets a value at creation, and the images below get a key or an empty string. The
    // comparison relies on this, since it reads the document with at().
    for (const Field& f : r.table->fields) r.doc[f.key] = OneOf(f.values);
    if (r.table == &kWorkMap) {
      for (size_t slot = 0; slot < kImages.size(); ++slot) {
        if (Chance(80)) {
          NewImage(r, slot);
        } else {
          r.doc[kImages[slot].key] = "";
        }
      }
    }
    what = "create";
  } else if (!r.deleted() && Chance(15)) {
    r.doc["deleted"] = 1;
    r.doc["deleted_on"] = 1700000000 + Pick(1000000);
    what = "soft delete";
  } else if (r.deleted() && Chance(50)) {
    r.doc["deleted"] = 0;
    r.doc["deleted_on"] = 0;
    // Counted because each revival allows one more leftover row in CompareRecordRows.
    ++r.resurrections;
    what = "resurrect";
  } else {
    // Some fields change, some to zero or empty, some images.
    std::vector<std::string> changed;
    for (const Field& f : r.table->fields) {
      if (!Chance(30)) continue;
      // May pick the value the field already has, and no field at all may be picked. Such an
      // update is still published, so the service also meets changes that alter nothing.
      r.doc[f.key] = OneOf(f.values);
      changed.push_back(f.key);
    }
    if (r.table == &kWorkMap) {
      for (size_t slot = 0; slot < kImages.size(); ++slot) {
        if (!Chance(25)) continue;
        if (Chance(25)) {
          r.doc[kImages[slot].key] = "";
        } else {
          NewImage(r, slot);
        }
        changed.push_back(kImages[slot].key);
      }
    }
    what = "update";
    for (const std::string& c : changed) what += " " + c;
  }
  // Must follow all the edits above: a value missing from this history would later be reported as
  // one the cloud never had.
  for (auto it = r.doc.begin(); it != r.doc.end(); ++it) r.seen[it.key()].push_back(it.value());
  // Drops the field names from the tally, so "update name cron" is counted under "record update".
  Count("record " + (what.rfind("update", 0) == 0 ? std::string("update") : what));
  Note(std::string(r.table->name) + " " + r.uuid.substr(0, 8) + (r.ours() ? "" : " (other robot)") +
       ": " + what);
  Publish(r);
}

// Puts the record in the cloud with its event, without one, or with two.
void Schedule::Publish(Record& r) {
  // A draw of 0 to 14 drops the event, 15 to 29 sends a second one, and the remaining 70% publish
  // normally. After a dropped event, the robot must still catch up by the end of the schedule.
  const int how = Pick(100);
  const std::string type = r.table->name;
  if (how < 15) {
    Command("put-quiet " + type + " " + r.doc.dump());
    Note("  event dropped");
    Count("event dropped");
    return;
  }
  Command("put " + type + " " + r.doc.dump());
  if (how < 30) {
    // The extra event names the same record but carries a sequence number of its own, so it is not
    // an exact repeat.
    Command("event 2 " + std::to_string(next_seq_++) + " " + r.table->event_table + " " + r.uuid);
    Note("  event duplicated");
    Count("event duplicated");
  }
}

void Schedule::FaultApi() {
  // Draws 3 and 4 restore health, and so does 2 when the server is already down. A mode set by
  // case 0 or 1 leaves a stopped server stopped; only the healthy branch or Quiesce starts it
  // again.
  switch (Pick(5)) {
    case 0:
      Command("api-mode end-early " + std::to_string(Pick(3)));
      Note("api: listings end early");
      Count("API listings ended early");
      break;
    case 1:
      Command("api-mode status 14 the cloud is restarting");
      Note("api: calls refused (UNAVAILABLE)");
      Count("API calls refused");
      break;
    case 2:
      if (!api_stopped_) {
        Command("api-stop");
        api_stopped_ = true;
        Note("api: server down");
        Count("API server down");
        break;
      }
      [[fallthrough]];
    default:
      // The mode is reset before the server starts, so it does not come back still refusing calls.
      Command("api-mode normal");
      if (api_stopped_) Command("api-start");
      api_stopped_ = false;
      Note("api: healthy");
  }
}

void Schedule::FaultObjectStorage() {
  switch (Pick(3)) {
    case 0: {
      // At most 19999 bytes, less than the two larger image sizes, so those cannot arrive whole in
      // one cut reply, while smaller ones may. The mode lasts until another storage step or
      // Quiesce changes it.
      const size_t cut = static_cast<size_t>(Pick(20000));
      s3_proxy_->SetMode(FaultProxy::Mode::kCut, cut);
      Note("object storage: replies cut after " + std::to_string(cut) + " bytes");
      Count("object storage cut");
      break;
    }
    case 1:
      s3_proxy_->SetMode(FaultProxy::Mode::kRefuse);
      Note("object storage: down");
      Count("object storage down");
      break;
    default:
      s3_proxy_->SetMode(FaultProxy::Mode::kPass);
      Note("object storage: healthy");
  }
}

// Blocks until the server is back, so no cloud change falls inside the outage and Quiesce has no
// database fault to lift. The server is shared, but schedules run one after another.
void Schedule::RestartDatabase() {
  env_.mariadb->Stop();
  const int down_ms = Pick(1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
  env_.mariadb->Start();
  Note("database restarted, down " + std::to_string(down_ms) + " ms");
  Count("database restarted");
}

void Schedule::KillService() {
  // SIGKILL leaves the service no chance to finish or clean up, so the next run has to cope with
  // half-done work.
  StopService(SIGKILL);
  Note("service killed (SIGKILL) and started again");
  Count("service killed");
  StartService();
}

void Schedule::Step() {
  // The bounds are cumulative: 50% record changes, 6% stream cuts, 9% API faults, 9% storage
  // faults, 4% database restarts, 7% kills and 15% pauses. A roll of 70, for example, reaches
  // FaultObjectStorage.
  const int roll = Pick(100);
  if (roll < 50) {
    Change(records_[static_cast<size_t>(Pick(static_cast<int>(records_.size())))]);
  } else if (roll < 56) {
    Command("end");
    Note("watch stream cut");
    Count("watch stream cut");
  } else if (roll < 65) {
    FaultApi();
  } else if (roll < 74) {
    FaultObjectStorage();
  } else if (roll < 78) {
    RestartDatabase();
  } else if (roll < 85) {
    KillService();
  } else {
    const int ms = Pick(800);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Note("pause " + std::to_string(ms) + " ms");
  }
  // The short random gap lets a step land at varying points of the service's work on earlier ones.
  Sleep(150);
}

// The faults are lifted before the restart, so the new process meets healthy peers from its first
// sync. The restart itself is what makes up for dropped events.
void Schedule::Quiesce() {
  s3_proxy_->SetMode(FaultProxy::Mode::kPass);
  Command("api-mode normal");
  if (api_stopped_) Command("api-start");
  api_stopped_ = false;
  const bool kill = Chance(50);
  StopService(kill ? SIGKILL : SIGTERM);
  Note(std::string("faults end; service stopped (") + (kill ? "SIGKILL" : "SIGTERM") +
       ") and started again");
  StartService();
}

// Idle: the log has been quiet for a while, and after the last global sync
// began it shows that sync finished every type the cloud has, with no
// failure since.
bool Schedule::WaitUntilIdle() {
  // A type with no created record is not waited for. Records of the other robot count here,
  // because they too are in the cloud.
  std::set<std::string> types;
  for (const Record& r : records_) {
    if (r.created) types.insert(r.table->name);
  }
  const auto deadline = Clock::now() + kIdleLimit;
  std::string last;
  auto changed = Clock::now();
  while (Clock::now() < deadline) {
    // The whole log is compared with the last poll; a difference restarts the quiet period.
    std::string log = syncd_->Stderr();
    if (log != last) {
      last = std::move(log);
      changed = Clock::now();
    } else if (Clock::now() - changed >= kIdleQuiet) {
      // Searches from the end, so failures logged before the latest global sync do not count. If
      // that sync failed, polling goes on until a later one succeeds or the limit passes.
      const size_t start = last.rfind("globalReset is true");
      if (start != std::string::npos) {
        const std::string tail = last.substr(start);
        bool done = tail.find("failed") == std::string::npos &&
                    tail.find("ErrorCode") == std::string::npos;
        if (types.count("cron_task") != 0) done = done && tail.find("finish pull all task") != std::string::npos;
        if (types.count("work_map") != 0) done = done && tail.find("finish pull all map") != std::string::npos;
        if (done) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Judges the rows stored under one uuid: first how many there are, then each cell. It reports
// through Differ and carries on, so one run can show several faults.
void Schedule::CompareRecordRows(const Record& r, const std::vector<Row>& rows) {
  const std::string who = std::string(r.table->name) + " " + r.uuid;
  // Also shields the code below from an uncreated record, whose document is null.
  if (!r.ours() || !r.created) {
    if (!rows.empty()) {
      Differ(who + ": " + std::to_string(rows.size()) + " row(s), expected none" +
             (r.ours() ? " (never in the cloud)" : " (another robot's)"));
    }
    return;
  }
  if (rows.empty()) {
    Differ(who + ": no row");
    return;
  }
  // A NULL in the deleted column counts as live, the same as 0.
  auto live = [](const Row& row) {
    const auto& d = row.at("deleted");
    return !d || *d == "0";
  };
  size_t live_rows = 0;
  for (const Row& row : rows) live_rows += live(row) ? 1 : 0;
  // A deleted record may have no live row and any other exactly one, so two live rows are an error
  // even when their contents agree.
  if (r.deleted() ? live_rows != 0 : live_rows != 1) {
    Differ(who + ": " + std::to_string(live_rows) + " live row(s) of " +
           std::to_string(rows.size()) + ", expected " + (r.deleted() ? "0" : "1"));
  }
  // Each resurrection may leave one soft-deleted row beside the live one.
  if (rows.size() > static_cast<size_t>(1 + r.resurrections)) {
    Differ(who + ": " + std::to_string(rows.size()) + " rows after " +
           std::to_string(r.resurrections) + " resurrection(s)");
  }
  for (const Row& row : rows) {
    // The row the last upsert wrote holds every non-zero field of the
    // cloud's record; a field now zero keeps a value it had before. A row
    // left soft-deleted beside a live one may hold any earlier value.
    const bool current = r.deleted() || live(row);
    const std::string which = who + (live(row) ? " (live row)" : " (deleted row)");
    for (const auto& [column, cell] : row) {
      // Both are absent from the cloud's document, so there is nothing to compare them with;
      // modified_on is only required to be set, after this loop.
      if (column == "id" || column == "modified_on") continue;
      if (column == "uuid") {
        if (cell != r.uuid) Differ(which + ": uuid " + Show(cell));
        continue;
      }
      if (column == "robot_id") {
        if (cell != r.robot) Differ(which + ": robot_id " + Show(cell));
        continue;
      }
      if (column == "deleted") {
        if (!live(row) && !(cell == "1")) Differ(which + ": deleted " + Show(cell));
        continue;
      }
      const Field* f = FindField(r, column);
      std::string key = f != nullptr ? f->key : column;
      // Stands in for the image columns, which have no Field. They are compared as text, and their
      // column names double as the cloud's keys.
      Field image{nullptr, nullptr, Kind::kText, {}};
      if (f == nullptr) {
        if (column != "inuse_addr" && column != "original_addr" && column != "thumbnail") {
          // An unknown column is a failure, not skipped, so a column added to the schema must also
          // be added to the tables above.
          Differ(which + ": a column the check does not know: " + column);
          continue;
        }
        f = &image;
      }
      const json& want = r.doc.at(key);
      // A non-zero value in a current row must match exactly. In other cases a zero or an earlier
      // value will do: after name goes from "mop" to empty, the cell may hold "mop" or be empty,
      // but not "lobby" unless the cloud once had it.
      if (current && !IsZero(want)) {
        if (!Holds(f->kind, cell, want)) {
          Differ(which + ": " + column + " " + Show(cell) + ", the cloud has " + want.dump());
        }
        continue;
      }
      bool known = HoldsZero(*f, cell);
      for (const json& v : r.seen.at(key)) known = known || Holds(f->kind, cell, v);
      if (!known) {
        Differ(which + ": " + column + " " + Show(cell) + " is no value the cloud ever had");
      }
    }
    if (const auto& m = row.at("modified_on"); !m || *m == "0") {
      Differ(which + ": modified_on " + Show(m));
    }
  }
}

void Schedule::CompareRows() {
  for (const Table* table : {&kCronTask, &kWorkMap}) {
    std::map<std::string, std::vector<Row>> by_uuid;
    for (Row& row : db_->Query(std::string("SELECT * FROM `") + table->name + "`")) {
      // Rows with a NULL uuid are gathered under the text "NULL", which matches no record, so they
      // are reported as unknown below.
      by_uuid[row.at("uuid").value_or("NULL")].push_back(std::move(row));
    }
    for (const Record& r : records_) {
      if (r.table != table) continue;
      // Indexing creates an empty list for a record without rows, so a missing row is still
      // examined. Erasing the entry afterwards leaves only rows that belong to no record.
      CompareRecordRows(r, by_uuid[r.uuid]);
      by_uuid.erase(r.uuid);
    }
    for (const auto& [uuid, rows] : by_uuid) {
      if (!rows.empty()) Differ(std::string(table->name) + ": rows of an unknown uuid " + uuid);
    }
  }
}

// Checks the map root from the outside in: its entries, then the names inside each directory, then
// the bytes of each image.
void Schedule::CompareFiles() {
  const fs::path root = dir_ + "/maps";
  std::set<std::string> expected_dirs;
  for (const Record& r : records_) {
    // Deletion is not considered: a soft-deleted map must still have its directory.
    if (r.table == &kWorkMap && r.ours() && r.created) expected_dirs.insert(r.uuid);
  }
  std::set<std::string> found_dirs;
  std::error_code ec;
  // With an error code, a missing root gives an empty loop instead of an exception, and each
  // expected directory is then reported as missing.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename();
    // is_directory() follows links, so a symbolic link to a directory has to be ruled out
    // separately.
    if (expected_dirs.count(name) == 0 || !entry.is_directory() || entry.is_symlink()) {
      Differ("maps: unexpected entry " + name);
      continue;
    }
    found_dirs.insert(name);
  }
  for (const Record& r : records_) {
    if (expected_dirs.count(r.uuid) == 0) continue;
    if (found_dirs.count(r.uuid) == 0) {
      Differ("maps: no directory for " + r.uuid);
      continue;
    }
    const fs::path dir = root / r.uuid;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename();
      // Catches leftovers, such as a partial download under another name.
      if (kImageFiles.count(name) == 0) Differ("maps/" + r.uuid + ": unexpected file " + name);
    }
    for (size_t slot = 0; slot < kImages.size(); ++slot) {
      const fs::path file = dir / kImages[slot].file;
      const std::string what = "maps/" + r.uuid.substr(0, 8) + "/" + kImages[slot].file;
      const std::string key = r.doc.value(kImages[slot].key, "");
      if (!key.empty()) {
        if (!fs::exists(file)) {
          // The file is held against the object's latest content, so a stale copy of an image
          // replaced in place fails here.
          Differ(what + ": missing; the cloud names " + key);
        } else if (ReadFile(file) != objects_.at(key)) {
          Differ(what + ": " + std::to_string(fs::file_size(file)) +
                 " bytes that are not the object " + key + " (" +
                 std::to_string(objects_.at(key).size()) + " bytes)");
        }
        continue;
      }
      // No image now: the file may stay as it was, but only as an image the
      // map once had.
      if (!fs::exists(file)) continue;
      const std::string content = ReadFile(file);
      bool known = false;
      for (const std::string& c : r.image_contents[slot]) known = known || c == content;
      if (!known) Differ(what + ": " + std::to_string(content.size()) + " bytes of no known image");
    }
  }
}

// Builds the peers, runs the steps, lets the service settle and then compares. The schedule passes
// only if no difference was recorded on the way, refused simulator commands included.
bool Schedule::Run() {
  const auto started = Clock::now();
  dir_ = MakeTempDir("convergence");
  prefix_ = "convergence-" + std::to_string(::getpid()) + "-" + std::to_string(seed_) + "/";
  db_ = std::make_unique<ScratchDatabase>(
      TestDbServer{env_.mariadb->host(), "robot", "robot-test-pw"});
  cloud_ = std::make_unique<CloudSimProcess>(CLOUDSIM_PATH, env_.certs.server_cert,
                                             env_.certs.server_key,
                                             std::vector<std::string>{"--data", dir_ + "/cloud"});
  s3_proxy_ = std::make_unique<FaultProxy>(env_.s3_endpoint);
  if (!cloud_->ok() || !s3_proxy_->ok()) {
    std::printf("seed %llu: cannot start cloudsim or the proxy\n",
                static_cast<unsigned long long>(seed_));
    return false;
  }
  // The database, simulator and proxy must be up by now, since the config written next contains
  // their addresses.
  MakeRecords();
  config_ = WriteConfig();
  // Some records exist before the service first starts.
  for (int i = Pick(4); i > 0; --i) Change(records_[static_cast<size_t>(Pick(8))]);
  StartService();
  Note("service started");
  for (int i = 0; i < steps_; ++i) Step();
  Quiesce();
  const bool idle = WaitUntilIdle();
  // Without an idle service the comparison is skipped: rows and files still in motion would only
  // add misleading differences.
  if (!idle) {
    Differ("the service did not become idle within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count()) +
           " s");
  } else {
    CompareRows();
    CompareFiles();
  }
  StopService(SIGTERM);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const bool passed = differences_.empty();
  std::printf("seed %llu: %s (%zu steps, %d service runs, %.1f s)\n",
              static_cast<unsigned long long>(seed_), passed ? "passed" : "FAILED",
              steps_done_.size(), service_runs_, seconds);
  if (!passed) {
    std::printf("  steps:\n");
    for (const std::string& s : steps_done_) std::printf("    %s\n", s.c_str());
    std::printf("  differences:\n");
    for (const std::string& d : differences_) std::printf("    %s\n", d.c_str());
    std::printf("  the service's logs are in %s (kept)\n", dir_.c_str());
  }
  std::fflush(stdout);
  // The peers go only after the service has been stopped, so its log is not filled with errors
  // from their shutdown.
  cloud_.reset();
  s3_proxy_.reset();
  db_.reset();
  std::error_code ignored;
  // Only a passing schedule is cleaned up; a failed one keeps its directory for the logs and map
  // files.
  if (passed) fs::remove_all(dir_, ignored);
  return passed;
}

}  // namespace
}  // namespace robotsync::testing

int main(int argc, char** argv) {
  using namespace robotsync::testing;
  int schedules = 1;
  // The default seed is random, but it is printed, so a failure can be replayed.
  uint64_t seed = static_cast<uint64_t>(std::random_device{}());
  int steps = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value does not match here and ends in the usage message.
    if (i + 1 < argc && arg == "--schedules") {
      schedules = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && arg == "--steps") {
      steps = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--schedules N] [--seed S] [--steps K]\n", argv[0]);
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "convergence: needs root, to bind the robot's files in a mount namespace\n");
    return 2;
  }
  RunEnv env;
  env.dir = MakeTempDir("convergence-run");
  env.certs = SharedTestCerts();
  // Made once for the whole run, since each schedule plays the same robot.
  env.identity = MakeTestIdentity(env.dir, kRobot, "mac-conv", std::string("mac-conv@") + kRobot);
  env.s3_endpoint = SharedTestS3Endpoint();
  // A server of this program's own, so that restarting it in a step disturbs nothing else. It is
  // declared before the loop and outlives each schedule that points to it.
  OwnMariaDb mariadb;
  mariadb.Start();
  env.mariadb = &mariadb;
  std::map<std::string, int> tally;
  env.tally = &tally;

  std::printf("convergence: %d schedule(s) from seed %llu, %d steps each\n", schedules,
              static_cast<unsigned long long>(seed), steps);
  std::fflush(stdout);
  int passed = 0;
  for (int i = 0; i < schedules; ++i) {
    // Each schedule gets its own seed and is destroyed before the next begins, so only the
    // environment is shared.
    Schedule schedule(env, seed + static_cast<uint64_t>(i), steps);
    if (schedule.Run()) ++passed;
  }
  std::printf("steps taken:");
  for (const auto& [kind, n] : tally) std::printf(" %s %d;", kind.c_str(), n);
  std::printf("\n%d passed, %d failed\n", passed, schedules - passed);
  std::error_code ignored;
  std::filesystem::remove_all(env.dir, ignored);
  return passed == schedules ? 0 : 1;
}
