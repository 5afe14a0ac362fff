#ifndef ROBOT_SYNC_TESTS_E2E_H_
#define ROBOT_SYNC_TESTS_E2E_H_

// Test only: runs robot-syncd the way a deployment does, against cloudsim,
// inside a private mount namespace that puts the test authority at the CA
// bundle path (and the test's identity files at theirs).

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudsim_process.h"
#include "eventually.h"
#include "subprocess.h"
#include "syncd_launcher.h"
#include "test_certs.h"
#include "test_db.h"
#include "test_files.h"

namespace robotsync::testing {

// The UUIDs the end-to-end tests give their cron tasks and work maps.
inline constexpr const char* kT1 = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kT2 = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kT3 = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kM1 = "aaaaaaaa-1111-4111-8111-111111111111";
inline constexpr const char* kM2 = "bbbbbbbb-2222-4222-8222-222222222222";
inline constexpr const char* kM3 = "cccccccc-3333-4333-8333-333333333333";

inline constexpr size_t kMiB = size_t{1} << 20;

// An image of "n" bytes that differ from one offset to the next, by "seed".
inline std::string PatternImage(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 4093) % 251);
  return s;
}

// A cron task's and a work map's JSON payload.
inline std::string TaskJson(const std::string& uuid, const std::string& robot,
                            const std::string& name) {
  return "{\"uuid\":\"" + uuid + "\",\"robot_id\":\"" + robot + "\",\"name\":\"" + name +
         "\",\"desc\":\"{}\",\"cron\":5,\"is_active\":1}";
}
inline std::string MapJson(const std::string& uuid, const std::string& robot,
                           const std::string& inuse, const std::string& original,
                           const std::string& thumbnail) {
  return "{\"uuid\":\"" + uuid + "\",\"robot_id\":\"" + robot + "\",\"name\":\"m\"," +
         "\"inuse_addr\":\"" + inuse + "\",\"original_addr\":\"" + original +
         "\",\"thumbnail\":\"" + thumbnail + "\",\"pbstream_addr\":\"p\",\"origin\":\"o\"," +
         "\"pre_map_id\":\"x\",\"resolution\":0.05}";
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests bind files in a mount namespace and need root";
    dir_ = MakeTempDir("e2e");
    db_ = std::make_unique<ScratchDatabase>();
  }
  void TearDown() override {
    syncd_.reset();
    cloud_.reset();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void StartCloud(bool trusted = true, const std::vector<std::string>& extra = {}) {
    const TestCerts& c = SharedTestCerts();
    std::vector<std::string> args = {"--data", dir_ + "/cloud"};
    args.insert(args.end(), extra.begin(), extra.end());
    cloud_ = std::make_unique<CloudSimProcess>(CLOUDSIM_PATH, trusted ? c.server_cert : c.rogue_cert,
                                               trusted ? c.server_key : c.rogue_key, args);
    ASSERT_TRUE(cloud_->ok()) << "cloudsim did not start";
  }

  // The service's setup: cloudsim for both servers, the test's own
  // database, maps under the test directory, then "extra_sections"; the
  // test authority, no identity.
  SyncdSetup SetupWith(const std::string& extra_sections = "") const {
    SyncdSetup s = SyncdSetupFor(ROBOT_SYNCD_PATH, dir_, *cloud_, *db_);
    s.extra_sections = extra_sections;
    s.ca_cert = SharedTestCerts().ca_cert;
    return s;
  }

  // The configuration file of SetupWith(extra_sections).
  std::string WriteConfig(const std::string& extra_sections = "") {
    return WriteSyncdConfig(SetupWith(extra_sections));
  }

  // The service with the configuration at "config", these files bound as
  // well, and "ca_file" over the CA bundle.
  std::vector<std::string> SyncdCommand(const std::string& config, std::vector<Mount> mounts,
                                        const std::string& ca_file) {
    SyncdSetup ca;
    ca.ca_cert = ca_file;
    for (const Mount& m : SyncdMounts(ca)) mounts.push_back(m);
    return InMountNamespace(mounts, {ROBOT_SYNCD_PATH, "-c", config});
  }

  ProcessOptions SyncdOptions() {
    SyncdSetup s;
    s.dir = dir_;
    s.env = syncd_env_;
    return robotsync::testing::SyncdOptions(s);
  }

  void StartSyncd(const std::string& config, const std::vector<Mount>& mounts = {},
                  std::string ca_file = "") {
    if (ca_file.empty()) ca_file = SharedTestCerts().ca_cert;
    std::error_code ignored;  // the file of an earlier process says nothing of this one
    std::filesystem::remove(MetricsFile(), ignored);
    syncd_ = std::make_unique<BackgroundProcess>(SyncdCommand(config, mounts, ca_file),
                                                 SyncdOptions());
  }

  // An identity file for "robot_id" and "mac", signed over "signed_text"
  // with a key pair made for the test; the public key is at dir_/pubkey.
  std::string WriteIdentity(const std::string& robot_id, const std::string& mac,
                            const std::string& signed_text) {
    return MakeTestIdentity(dir_, robot_id, mac, signed_text).conf;
  }

  std::vector<Mount> IdentityMounts(const std::string& conf) {
    SyncdSetup identity;
    identity.identity = TestIdentity{conf, dir_ + "/pubkey"};
    return SyncdMounts(identity);
  }

  // Added to the service's environment (see SyncdSetup::env).
  std::map<std::string, std::string> syncd_env_;

  // robot-syncd as the robot "robot-e2e".
  void StartWithIdentity(const std::string& config) {
    const std::string conf = WriteIdentity("robot-e2e", "mac-1", "mac-1@robot-e2e");
    StartSyncd(config, IdentityMounts(conf));
  }

  // The object-storage settings file, "extra" JSON members added, and the
  // configuration naming it, then "extra_sections".
  std::string WriteSyncConfig(const std::string& endpoint, const std::string& extra = "",
                              const std::string& extra_sections = "") {
    SyncdSetup s = SetupWith(extra_sections);
    s.s3_settings = WriteS3Settings(dir_ + "/s3.json", endpoint, extra);
    return WriteSyncdConfig(s);
  }

  // A record in the cloud, with its event unless "quiet".
  void Put(const std::string& type, const std::string& json, bool quiet = true) {
    ASSERT_TRUE(cloud_->Ok(std::string(quiet ? "put-quiet " : "put ") + type + " " + json));
  }

  // The metrics file a configuration with MetricsSection() has the service
  // write, and that section.
  std::string MetricsFile() const { return dir_ + "/robot-syncd.prom"; }
  std::string MetricsSection() const { return "[metrics]\nTextfile = " + MetricsFile() + "\n"; }

  // A map image's path under the service's map root.
  std::filesystem::path MapFile(const std::string& map_uuid, const std::string& name) const {
    return std::filesystem::path(dir_) / "maps" / map_uuid / name;
  }
  // Waits up to "seconds" for the file at "p" to hold "content".
  bool WaitForFile(const std::filesystem::path& p, const std::string& content, int seconds) {
    return Eventually([&] { return std::filesystem::exists(p) && ReadFile(p) == content; },
                      std::chrono::seconds(seconds));
  }

  // Waits until the running service has ended "n" global syncs, whatever
  // their result (its configuration has MetricsSection(); the file is
  // written at once when a global sync ends).
  bool WaitForGlobalSyncs(int n) { return WaitForGlobalSyncsWithin(n, std::chrono::seconds(30)); }
  bool WaitForGlobalSyncsWithin(int n, std::chrono::milliseconds limit) {
    return Eventually([&] {
      const std::string text = ReadFile(MetricsFile());
      int64_t ended = 0;
      for (const char* result : {"success", "failure"}) {
        ended += std::max<int64_t>(
            0, MetricIn(text, std::string("robot_syncd_full_syncs_total{result=\"") + result + "\"}"));
      }
      return ended >= n;
    }, limit);
  }

  // The value of "sample" (a metric's name and labels, as written) in the
  // metrics file, or -1 when the file has none.
  int64_t Metric(const std::string& sample) const { return MetricIn(ReadFile(MetricsFile()), sample); }
  static int64_t MetricIn(const std::string& text, const std::string& sample) {
    const size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + sample.size() + 2);
  }

  // Polls the database until "sql" returns "want" rows.
  bool WaitForRows(const std::string& sql, size_t want) {
    return Eventually([&] { return db_->Query(sql).size() == want; });
  }

  std::string dir_;
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<CloudSimProcess> cloud_;
  std::unique_ptr<BackgroundProcess> syncd_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_E2E_H_
