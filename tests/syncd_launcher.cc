/*
 * Takes a test from a plain SyncdSetup value to a running service. SyncdSetupFor fills the fields
 * known from the cloud and the database, the caller sets the rest, WriteSyncdConfig turns them
 * into an INI file, and StartSyncd launches the binary on it. That file must exist before
 * StartSyncd, which only passes its path on.
 */
#include "syncd_launcher.h"

#include <fstream>

namespace robotsync::testing {

SyncdSetup SyncdSetupFor(const std::string& binary, const std::string& dir,
                         const CloudSimProcess& cloud, const ScratchDatabase& db) {
  SyncdSetup s;
  s.binary = binary;
  s.dir = dir;
  s.api_address = cloud.api_address();
  s.watch_address = cloud.address();
  s.db = db.server();
  s.db_name = db.name();
  s.map_dir = dir + "/maps";
  return s;
}

std::string WriteSyncdConfig(const SyncdSetup& s) {
  const std::string path = s.dir + "/client.conf";
  std::ofstream out(path, std::ios::trunc);
  out << "[api_server]\nAddress = " << s.api_address << "\n"
      << "[watch_server]\nAddress = " << s.watch_address << "\n"
      << "[database]\nType = mysql\nUser = " << s.db.user << "\nPassword = `" << s.db.password
      << "`\nHost = " << s.db.host << "\nName = " << s.db_name << "\n"
      << "[map_path]\nDir = " << s.map_dir << "\n";
  if (!s.s3_settings.empty()) out << "[object_storage]\nConfigFile = " << s.s3_settings << "\n";
  // Comes last, so text that does not open with a section header of its own would continue the
  // section written before it.
  out << s.extra_sections;
  return path;
}

std::string WriteS3Settings(const std::string& path, const std::string& endpoint,
                            const std::string& extra) {
  // The extra text follows the bucket's closing quote directly, so it must bring its own leading
  // comma. The temporary stream closes with the statement, so the file is complete on return.
  std::ofstream(path, std::ios::trunc)
      << "{\"AccessKey\":\"S3RVER\",\"SecretKey\":\"S3RVER\",\"Endpoint\":\"" << endpoint
      << "\",\"Bucket\":\"bucket001\"" << extra << "}";
  return path;
}

std::vector<Mount> SyncdMounts(const SyncdSetup& s) {
  std::vector<Mount> mounts;
  if (!s.ca_cert.empty()) mounts.push_back({s.ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
  if (s.identity) {
    mounts.push_back({s.identity->conf, "/opt/brimcoil/data/resource/robot/conf"});
    mounts.push_back({s.identity->pubkey, "/opt/system-brimcoil/brimcoil-rootfs-base/pubkey"});
  }
  return mounts;
}

ProcessOptions SyncdOptions(const SyncdSetup& s) {
  ProcessOptions options;
  options.env = s.env;
  // Set after the copy, this replaces a value from s.env, whereas try_emplace keeps the caller's.
  options.env["SPDLOG_SYSTEMD"] = "false";
  options.env.try_emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + s.dir + "/no-system-bus");
  options.cwd = s.dir;
  return options;
}

std::unique_ptr<BackgroundProcess> StartSyncd(const SyncdSetup& s, const std::string& config) {
  return std::make_unique<BackgroundProcess>(InMountNamespace(SyncdMounts(s), {s.binary, "-c", config}),
                                             SyncdOptions(s));
}

}  // namespace robotsync::testing
