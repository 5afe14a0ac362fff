// Power cuts. robot-syncd keeps its map root on a file system that forgets
// what was not flushed (tests/powercut/forgetful_fs.py). Round after round,
// the cloud gives some maps new images and announces them; at a random
// moment, or held at a chosen operation (a write of a download, the rename
// of a flushed image, the directory's flush after it, a write of a download
// that a restart continues), the service is killed with SIGKILL and the
// power is cut. Then:
//   - what the cut left must be sound: every image in place is a whole
//     object, and its state, if any, names exactly its bytes; every
//     temporary file's state claims only bytes of its own object;
//   - the service starts again on the same database and map root and
//     converges: every image equals its current object, byte for byte, no
//     temporary file is left, and the rows name the cloud's objects.
// At the end, no image was ever renamed before its data was flushed.
//
//   powercut [--rounds N] [--seed S] [--modes default,keep-size,strict-dirs]
//            [--fault no-fsync]
//
// The rounds are shared out over the file system's modes in turn (see
// forgetful_fs.py). "--fault no-fsync" runs the service with flushes that
// do nothing (tests/powercut/no_fsync.cc): that run must fail. Prints the cut points by where they fell, then
// "N passed, M failed"; the exit status is 0 only when none failed. Needs
// root, /dev/fuse, python3-fusepy, and the peers of scripts/with-peers.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "subprocess.h"
#include "syncd_launcher.h"
#include "test_certs.h"
#include "test_db.h"
#include "test_files.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kRobot[] = "robot-powercut";
constexpr int kMaps = 4;
constexpr const char* kAttribute = "user.robot-sync.object";
constexpr std::array<const char*, 3> kFiles = {"map.pgm", "usemap.pgm", "thumbnail.pgm"};
constexpr std::array<const char*, 3> kTmpFiles = {"tmp_map.pgm", "tmp_usemap.pgm",
                                                  "tmp_thumbnail.pgm"};
constexpr std::array<const char*, 3> kFields = {"inuse_addr", "original_addr", "thumbnail"};
// The sizes of new images: small ones, and ones large enough that a
// download is flushed part-way (every 4 MiB) before it is cut.
constexpr std::array<size_t, 5> kSizes = {100 << 10, 700 << 10, 3 << 20, 6 << 20, 12 << 20};
constexpr auto kConvergeLimit = std::chrono::seconds(180);
constexpr auto kHoldLimit = std::chrono::seconds(8);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "powercut: %s\n", why.c_str());
  std::exit(2);
}

// One line to the file system's control socket, one line back.
class Control {
 public:
  explicit Control(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      Die("cannot reach the file system's control socket " + path);
    }
  }
  ~Control() { ::close(fd_); }
  std::string Say(const std::string& line) {
    const std::string out = line + "\n";
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      Die("the file system's control socket is gone");
    }
    while (buffer_.find('\n') == std::string::npos) {
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) Die("the file system's control socket closed");
      buffer_.append(buf, static_cast<size_t>(n));
    }
    const size_t end = buffer_.find('\n');
    std::string reply = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return reply;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The forgetful file system mounted over a backing directory, in one mode.
class ForgetfulFs {
 public:
  ForgetfulFs(const std::string& backing, const std::string& mount, const std::string& mode,
              const std::string& dir)
      : mount_(mount), control_path_(dir + "/fs-control") {
    std::vector<std::string> argv = {"/usr/bin/python3", FORGETFUL_FS_PATH, backing, mount,
                                     "--control", control_path_};
    if (mode != "default") argv.push_back("--" + mode);
    ::unlink(control_path_.c_str());
    process_ = std::make_unique<BackgroundProcess>(argv);
    const auto end = SteadyClock::now() + std::chrono::seconds(20);
    while (!Mounted() || !fs::exists(control_path_)) {
      if (SteadyClock::now() > end) Die("the file system did not come up:\n" + process_->Stderr());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    control_ = std::make_unique<Control>(control_path_);
  }
  ~ForgetfulFs() {
    control_.reset();
    ::umount2(mount_.c_str(), 0);
    process_->Wait();
  }
  Control& control() { return *control_; }

 private:
  bool Mounted() const {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream words(line);
      std::string device, where;
      words >> device >> where;
      if (where == mount_) return true;
    }
    return false;
  }

  const std::string mount_;
  const std::string control_path_;
  std::unique_ptr<BackgroundProcess> process_;
  std::unique_ptr<Control> control_;
};

struct Map {
  std::string uuid;
  std::array<std::string, 3> keys;  // the current object of each image
};

class Run {
 public:
  Run(uint64_t seed, const std::string& dir, bool no_fsync)
      : rng_(seed), dir_(dir), no_fsync_(no_fsync) {}

  // Every round; true when all passed.
  bool All(int rounds, const std::vector<std::string>& modes);

 private:
  void SetUp();
  void NewImage(Map& m, size_t slot);
  void Publish(const Map& m, bool quiet);
  std::string Kind();
  // Kills the service and cuts the power at the point "kind" names; the
  // kind where it fell.
  std::string CutSomewhere(const std::string& kind, Control& fs);
  void KillAndCut(Control& fs);
  // What the cut left; each fault found is added to "faults".
  void CheckAfterCut(std::vector<std::string>& faults);
  // A restart, and, when a download will be continued, now and then a cut
  // in the middle of it and another restart.
  void Restart(Control& fs, std::vector<std::string>& faults);
  bool Converged();
  void CheckConverged(std::vector<std::string>& faults);
  // After a round that converged: no file holds or claims an older object
  // any more, so only the current ones are kept (a run of many rounds
  // would otherwise hold every object it ever made).
  void ForgetOldObjects();
  bool Round(int round, Control& fs);

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Where the checks read a map's files: the backing directory itself,
  // which holds what the file system passes through (and what a cut left),
  // read without the FUSE round trips.
  std::string MapDir(const Map& m) const { return dir_ + "/backing/" + m.uuid; }

  std::mt19937_64 rng_;
  const std::string dir_;
  const bool no_fsync_;
  std::string mount_;
  std::unique_ptr<CloudSimProcess> cloud_;
  std::unique_ptr<ScratchDatabase> db_;
  TestCerts certs_;
  SyncdSetup setup_;
  std::string config_;
  std::unique_ptr<BackgroundProcess> syncd_;
  std::vector<Map> maps_;
  // The objects a file may hold or claim: the maps' current ones, and
  // older ones until a round has converged without them.
  std::map<std::string, std::string> objects_;  // key -> content
  std::map<std::string, std::string> by_etag_;  // quoted MD5 -> key
  std::set<std::string> md5s_;                  // of every object ever put
  int next_object_ = 0;
  std::vector<double> converged_;  // seconds from each restart to convergence
  std::map<std::string, int> cuts_;  // by where they fell
  int logs_ = 0;
};

void Run::SetUp() {
  mount_ = dir_ + "/maps";
  fs::create_directories(mount_);
  fs::create_directories(dir_ + "/backing");
  certs_ = SharedTestCerts();
  cloud_ = std::make_unique<CloudSimProcess>(CLOUDSIM_PATH, certs_.server_cert, certs_.server_key,
                                             std::vector<std::string>{"--data", dir_ + "/cloud"});
  if (!cloud_->ok()) Die("cloudsim did not start");
  db_ = std::make_unique<ScratchDatabase>();
  setup_ = SyncdSetupFor(ROBOT_SYNCD_PATH, dir_, *cloud_, *db_);
  setup_.map_dir = mount_;
  // Downloads slowed to 16 MiB/s, so that cuts land in their middle.
  setup_.s3_settings = WriteS3Settings(dir_ + "/s3.json", SharedTestS3Endpoint(),
                                       ",\"MaxBytesPerSecond\":" + std::to_string(16 << 20));
  setup_.ca_cert = certs_.ca_cert;
  if (no_fsync_) setup_.env["LD_PRELOAD"] = NO_FSYNC_PATH;
  setup_.identity = MakeTestIdentity(dir_, kRobot, "mac-pc", std::string("mac-pc@") + kRobot);
  config_ = WriteSyncdConfig(setup_);
  for (int i = 0; i < kMaps; ++i) {
    char uuid[37];
    std::snprintf(uuid, sizeof(uuid), "dddddddd-%04d-4111-8111-111111111111", i);
    Map m{uuid, {}};
    for (size_t slot = 0; slot < 3; ++slot) NewImage(m, slot);
    Publish(m, /*quiet=*/true);
    maps_.push_back(m);
  }
}

void Run::NewImage(Map& m, size_t slot) {
  const size_t size = kSizes[static_cast<size_t>(Pick(static_cast<int>(kSizes.size())))];
  std::string content(size, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 0; i < size; i += 64) content[i] = static_cast<char>(byte(rng_));
  content.replace(0, 8, std::to_string(next_object_).substr(0, 8));
  const std::string key = "powercut/" + std::to_string(::getpid()) + "/" +
                          std::to_string(next_object_++) + ".pgm";
  PutTestObject(SharedTestS3Endpoint(), key, content, dir_);
  by_etag_[Md5Etag(content)] = key;
  md5s_.insert(Md5Hex(content));
  objects_[key] = std::move(content);
  m.keys[slot] = key;
}

void Run::Publish(const Map& m, bool quiet) {
  json doc = {{"uuid", m.uuid}, {"robot_id", kRobot}, {"name", "m"}, {"pbstream_addr", "p"},
              {"origin", "o"}, {"pre_map_id", "x"}, {"resolution", 0.05}};
  for (size_t slot = 0; slot < 3; ++slot) doc[kFields[slot]] = m.keys[slot];
  const std::string reply =
      cloud_->Command(std::string(quiet ? "put-quiet" : "put") + " work_map " + doc.dump());
  if (reply.rfind("error", 0) == 0) Die("cloudsim refused a map: " + reply);
}

std::string Run::Kind() {
  static const char* const kKinds[] = {"random moment", "mid-download", "between flush and rename",
                                       "between rename and directory flush"};
  return kKinds[Pick(4)];
}

void Run::KillAndCut(Control& fs) {
  // The cut comes first: a process killed while the file system holds one
  // of its operations ends only once that is answered, and the cut answers
  // it (and everything after it) with EIO.
  if (syncd_) ::kill(syncd_->pid(), SIGKILL);
  const std::string reply = fs.Say("cut");
  if (reply.rfind("ok", 0) != 0) Die("the cut failed: " + reply);
  if (syncd_) {
    syncd_->Wait();
    std::ofstream(dir_ + "/syncd-" + std::to_string(++logs_) + ".log") << syncd_->Stderr();
    syncd_.reset();
  }
  fs.Say("power-on");
}

std::string Run::CutSomewhere(const std::string& kind, Control& fs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Pick(kind == "random moment" ? 2500 : 600)));
  if (kind != "random moment") {
    const std::string hold = kind == "mid-download"            ? "hold write tmp_*"
                             : kind == "between flush and rename" ? "hold rename *.pgm"
                                                                  : "hold fsyncdir *";
    fs.Say(hold);
    const std::string held = fs.Say(
        "wait-held " + std::to_string(std::chrono::seconds(kHoldLimit).count()));
    if (held.rfind("held", 0) != 0) {
      KillAndCut(fs);
      return "random moment (" + kind + " not reached)";
    }
  }
  KillAndCut(fs);
  return kind;
}

void Run::CheckAfterCut(std::vector<std::string>& faults) {
  for (const Map& m : maps_) {
    for (size_t slot = 0; slot < 3; ++slot) {
      const std::string final_path = MapDir(m) + "/" + kFiles[slot];
      const std::string tmp_path = MapDir(m) + "/" + kTmpFiles[slot];
      char buf[4096];
      if (fs::exists(final_path)) {
        const std::string bytes = ReadFile(final_path);
        const std::string md5 = Md5Hex(bytes);
        if (md5s_.count(md5) == 0) {
          faults.push_back(final_path + " is no whole object (" + std::to_string(bytes.size()) +
                           " bytes)");
        }
        const ssize_t n = ::lgetxattr(final_path.c_str(), kAttribute, buf, sizeof(buf));
        if (n > 0) {
          const json state = json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
          if (!state.is_object() || !state.contains("etag") ||
              state["etag"] != Md5Etag(bytes) ||
              state.value("size", int64_t{-1}) != static_cast<int64_t>(bytes.size())) {
            faults.push_back(final_path + " has a state that names other bytes: " +
                             std::string(buf, static_cast<size_t>(n)));
          }
        }
      }
      if (fs::exists(tmp_path)) {
        const ssize_t n = ::lgetxattr(tmp_path.c_str(), kAttribute, buf, sizeof(buf));
        if (n <= 0) continue;  // no state: the restart removes it
        const json state = json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
        if (!state.is_object()) {
          faults.push_back(tmp_path + " has a state that is not a JSON object");
          continue;
        }
        // A whole image cut before its rename: the restart fetches it again.
        if (!state.contains("kept")) continue;
        const auto key = by_etag_.find(state.value("etag", ""));
        const std::string* object = key == by_etag_.end() ? nullptr : &objects_[key->second];
        const int64_t kept = state.value("kept", int64_t{-1});
        const std::string bytes = ReadFile(tmp_path);
        if (object == nullptr || kept < 0 ||
            static_cast<int64_t>(bytes.size()) < kept ||
            static_cast<size_t>(kept) > object->size() ||
            bytes.compare(0, static_cast<size_t>(kept), *object, 0,
                          static_cast<size_t>(kept)) != 0) {
          faults.push_back(tmp_path + " claims bytes it does not hold: " +
                           std::string(buf, static_cast<size_t>(n)));
        }
      }
    }
  }
}

void Run::Restart(Control& fs, std::vector<std::string>& faults) {
  // A download the restart will continue: now and then, cut in its middle.
  std::string partial;
  for (const Map& m : maps_) {
    for (const char* tmp : kTmpFiles) {
      const std::string path = MapDir(m) + "/" + tmp;
      if (fs::exists(path) && ::lgetxattr(path.c_str(), kAttribute, nullptr, 0) > 0) partial = tmp;
    }
  }
  if (!partial.empty() && Pick(2) == 0) {
    fs.Say("hold write " + partial);
    syncd_ = StartSyncd(setup_, config_);
    const std::string held =
        fs.Say("wait-held " + std::to_string(std::chrono::seconds(kHoldLimit).count()));
    KillAndCut(fs);
    ++cuts_[held.rfind("held", 0) == 0 ? "mid-download continued after a restart"
                                       : "random moment (a continued download not reached)"];
    CheckAfterCut(faults);
  }
  syncd_ = StartSyncd(setup_, config_);
}

// Whether the service has put every current object in place, by the state
// it recorded with each image (an older object may have the same size); the
// bytes are compared after.
bool Run::Converged() {
  char buf[4096];
  for (const Map& m : maps_) {
    for (size_t slot = 0; slot < 3; ++slot) {
      const std::string path = MapDir(m) + "/" + kFiles[slot];
      const ssize_t n = ::lgetxattr(path.c_str(), kAttribute, buf, sizeof(buf));
      if (n <= 0) return false;
      const json state = json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
      if (!state.is_object() || state.value("key", "") != m.keys[slot]) return false;
      if (fs::exists(MapDir(m) + "/" + kTmpFiles[slot])) return false;
    }
  }
  return true;
}

void Run::CheckConverged(std::vector<std::string>& faults) {
  const auto start = SteadyClock::now();
  const auto end = start + kConvergeLimit;
  while (!Converged() && SteadyClock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  converged_.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
  for (const Map& m : maps_) {
    for (size_t slot = 0; slot < 3; ++slot) {
      const std::string path = MapDir(m) + "/" + kFiles[slot];
      if (ReadFile(path) != objects_[m.keys[slot]]) {
        faults.push_back(path + " is not its current object " + m.keys[slot]);
      }
      if (fs::exists(MapDir(m) + "/" + kTmpFiles[slot])) {
        faults.push_back(MapDir(m) + "/" + kTmpFiles[slot] + " stays after convergence");
      }
    }
    const std::vector<Row> rows = db_->Query(
        "SELECT inuse_addr, original_addr, thumbnail FROM work_map WHERE deleted = 0 AND uuid = '" +
        m.uuid + "'");
    if (rows.size() != 1) {
      faults.push_back(m.uuid + ": " + std::to_string(rows.size()) + " live rows");
      continue;
    }
    for (size_t slot = 0; slot < 3; ++slot) {
      if (rows[0].at(kFields[slot]).value_or("") != m.keys[slot]) {
        faults.push_back(m.uuid + ": " + kFields[slot] + " is not the cloud's");
      }
    }
  }
}

void Run::ForgetOldObjects() {
  std::map<std::string, std::string> current;
  for (const Map& m : maps_) {
    for (const std::string& key : m.keys) {
      if (auto it = objects_.find(key); it != objects_.end()) current.insert(std::move(*it));
    }
  }
  objects_.swap(current);
  by_etag_.clear();
  for (const auto& [key, content] : objects_) by_etag_[Md5Etag(content)] = key;
}

bool Run::Round(int round, Control& fs) {
  // The cloud gives one to three maps new images, and announces them.
  std::vector<size_t> changed;
  const int count = 1 + Pick(3);
  for (int i = 0; i < count; ++i) changed.push_back(static_cast<size_t>(Pick(kMaps)));
  for (size_t i : changed) {
    for (size_t slot = 0; slot < 3; ++slot) {
      if (Pick(3) != 0) NewImage(maps_[i], slot);
    }
  }
  for (size_t i : changed) Publish(maps_[i], /*quiet=*/false);

  const std::string fell = CutSomewhere(Kind(), fs);
  ++cuts_[fell];
  std::vector<std::string> faults;
  CheckAfterCut(faults);
  Restart(fs, faults);
  CheckConverged(faults);
  if (faults.empty()) {
    ForgetOldObjects();
    return true;
  }
  std::printf("round %d (cut: %s) FAILED:\n", round, fell.c_str());
  for (const std::string& f : faults) std::printf("  %s\n", f.c_str());
  const std::string log = dir_ + "/round-" + std::to_string(round) + ".log";
  if (syncd_) std::ofstream(log) << syncd_->Stderr();
  std::printf("  the service's logs: %s/syncd-*.log, and since the last restart %s\n",
              dir_.c_str(), log.c_str());
  return false;
}

bool Run::All(int rounds, const std::vector<std::string>& modes) {
  SetUp();
  int passed = 0, failed = 0, round = 0;
  int unflushed_renames = 0;
  for (size_t mi = 0; mi < modes.size(); ++mi) {
    const int share = rounds / static_cast<int>(modes.size()) +
                      (static_cast<int>(mi) < rounds % static_cast<int>(modes.size()) ? 1 : 0);
    if (share == 0) continue;
    // Each mode starts from an empty map root, so that the first sync
    // makes every directory and image under it.
    fs::remove_all(dir_ + "/backing");
    fs::create_directories(dir_ + "/backing");
    ForgetfulFs fs(dir_ + "/backing", mount_, modes[mi], dir_);
    std::printf("== %d rounds, the file system in mode %s\n", share, modes[mi].c_str());
    std::fflush(stdout);
    syncd_ = StartSyncd(setup_, config_);
    std::vector<std::string> faults;
    CheckConverged(faults);
    if (!faults.empty()) Die("the first sync did not converge: " + faults.front());
    // Every image is in place now, by the service's own account: a cut
    // while it idles must take none of them away.
    KillAndCut(fs.control());
    ++cuts_["idle, every image in place"];
    for (const Map& m : maps_) {
      for (size_t slot = 0; slot < 3; ++slot) {
        const std::string path = MapDir(m) + "/" + kFiles[slot];
        if (ReadFile(path) != objects_[m.keys[slot]]) {
          faults.push_back(path + " did not survive a cut while the service idled");
        }
      }
    }
    CheckAfterCut(faults);
    syncd_ = StartSyncd(setup_, config_);
    CheckConverged(faults);
    if (faults.empty()) {
      ++passed;
    } else {
      ++failed;
      std::printf("the idle cut FAILED:\n");
      for (const std::string& f : faults) std::printf("  %s\n", f.c_str());
    }
    for (int i = 0; i < share; ++i, ++round) {
      (Round(round, fs.control()) ? passed : failed)++;
      std::fflush(stdout);
    }
    syncd_.reset();
    const std::string stats = fs.control().Say("stats");
    const size_t at = stats.find("unflushed-renames=");
    if (at != std::string::npos) unflushed_renames += std::atoi(stats.c_str() + at + 18);
    std::printf("   file system: %s\n", stats.c_str());
  }
  std::sort(converged_.begin(), converged_.end());
  if (!converged_.empty()) {
    std::printf("restarts converged in %.2f s (median), %.2f s at most, over %zu restarts\n",
                converged_[converged_.size() / 2], converged_.back(), converged_.size());
  }
  std::printf("cut points:\n");
  for (const auto& [where, n] : cuts_) std::printf("  %5d  %s\n", n, where.c_str());
  if (unflushed_renames > 0) {
    std::printf("FAILED: %d renames of images whose data was not flushed\n", unflushed_renames);
    ++failed;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0;
}

}  // namespace
}  // namespace robotsync::testing

int main(int argc, char** argv) {
  using namespace robotsync::testing;
  int rounds = 10;
  uint64_t seed = std::random_device{}();
  std::string modes_text = "default,keep-size,strict-dirs";
  bool no_fsync = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--rounds") {
      rounds = std::atoi(value.c_str());
    } else if (flag == "--seed") {
      seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--modes") {
      modes_text = value;
    } else if (flag == "--fault" && value == "no-fsync") {
      no_fsync = true;
    } else {
      std::fprintf(stderr,
                   "usage: powercut [--rounds N] [--seed S] [--modes LIST] [--fault no-fsync]\n");
      return 2;
    }
  }
  std::vector<std::string> modes;
  std::istringstream list(modes_text);
  for (std::string m; std::getline(list, m, ',');) {
    if (m != "default" && m != "keep-size" && m != "strict-dirs") {
      std::fprintf(stderr, "powercut: no mode '%s'\n", m.c_str());
      return 2;
    }
    modes.push_back(m);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "powercut: needs root (a FUSE mount and a mount namespace)\n");
    return 2;
  }
  if (rounds < 1 || modes.empty()) return 2;
  std::printf("powercut: %d rounds, seed %llu\n", rounds, static_cast<unsigned long long>(seed));
  const std::string dir = MakeTempDir("powercut");
  const bool ok = Run(seed, dir, no_fsync).All(rounds, modes);
  if (ok) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  } else {
    std::printf("powercut: the run's files are kept in %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}
