#ifndef ROBOT_SYNC_TESTS_SYNCD_LAUNCHER_H_
#define ROBOT_SYNC_TESTS_SYNCD_LAUNCHER_H_

// Test only: robot-syncd as a deployment runs it. Its configuration file
// names the test's cloud, database, map root and object-storage settings,
// and it runs in a private mount namespace in which the test's authority
// lies over the system's CA bundle and the test's identity files at their
// fixed paths.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsim_process.h"
#include "subprocess.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync::testing {

struct SyncdSetup {
  std::string binary;  // robot-syncd: the caller's ROBOT_SYNCD_PATH
  std::string dir;  // the configuration lands here; the service's working directory
  std::string api_address;
  std::string watch_address;
  TestDbServer db;
  std::string db_name;
  std::string map_dir;
  std::string s3_settings;  // the object-storage settings file; empty: none
  std::string extra_sections;  // appended to the configuration, as INI text
  std::string ca_cert;         // bound over the system's CA bundle; empty: none
  std::optional<TestIdentity> identity;
  // Besides SPDLOG_SYSTEMD=false, and DBUS_SYSTEM_BUS_ADDRESS (unless set
  // here) naming a socket that is not there: the service sees no system
  // bus, whatever the test machine runs.
  std::map<std::string, std::string> env;
};

// The service "binary" with its configuration in "dir" (its maps in
// "<dir>/maps"), against "cloud" and "db"; the rest left to the caller.
SyncdSetup SyncdSetupFor(const std::string& binary, const std::string& dir,
                         const CloudSimProcess& cloud, const ScratchDatabase& db);

// Writes "<dir>/client.conf"; returns its path.
std::string WriteSyncdConfig(const SyncdSetup& setup);

// The object-storage settings for the test's S3 server at "endpoint",
// "extra" JSON members added, written to "path"; returns "path".
std::string WriteS3Settings(const std::string& path, const std::string& endpoint,
                            const std::string& extra = "");

// What the service's mount namespace binds: the authority over the CA
// bundle, the identity files at their fixed paths.
std::vector<Mount> SyncdMounts(const SyncdSetup& setup);

// The service's environment and working directory.
ProcessOptions SyncdOptions(const SyncdSetup& setup);

// Starts the service with the configuration at "config".
std::unique_ptr<BackgroundProcess> StartSyncd(const SyncdSetup& setup, const std::string& config);

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_SYNCD_LAUNCHER_H_
