/*
 * Checks the configuration, database, identity, servers and object-storage settings in turn, and
 * makes one exit status of the results. The configuration comes first and its failure ends the
 * run, since the database login, server addresses and storage path are taken from it. After that a
 * failed check does not stop the next. The helpers return their findings and leave the printing to
 * the report lambda in RunChecks.
 */
#include "service/check.h"

#include "common/file_util.h"
#include "config/conf.h"
#include "identity/robot.h"
#include "log/format.h"
#include "rpc/grpc_util.h"
#include "rpc/tls_probe.h"
#include "s3/s3_settings.h"
#include "store/mysql_pool.h"
#include "store/records.h"

namespace robotsync {
namespace {

// The table exists and holds every column the service writes.
template <typename T>
Error CheckTable(MysqlPool& pool) {
  const std::string table = T::TableName();
  // The null pointer only carries the type T, to pick the right Fields; no record exists here.
  for (const FieldDef<T>& f : Fields(static_cast<const T*>(nullptr))) {
    Result<int64_t> found = pool.QueryInt(
        "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
        "AND table_name = ? AND column_name = ?",
        {table, std::string(f.column)});
    if (!found.ok()) return found.error;
    if (found.value == 0) {
      // A count of zero can mean a missing column or a missing table, so a second query tells them
      // apart. If that query fails, the column is named.
      Result<int64_t> any = pool.QueryInt(
          "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
          "AND table_name = ?",
          {table});
      if (any.ok() && any.value == 0) return Error("table " + table + " is missing");
      return Error("table " + table + " has no column " + f.column);
    }
  }
  return Error::Ok();
}

// An Error tests true when it holds a fault, so the first failure is returned. Ping goes first, to
// report a lost connection as such and not as a failed table query.
Error CheckDatabase(const DBConf& db) {
  MysqlPool pool(DbSettings{db.User, db.Password, db.Host, db.Name}, 1, 1);
  if (Error err = pool.Ping()) return err;
  if (Error err = CheckTable<CronTask>(pool)) return err;
  return CheckTable<WorkMap>(pool);
}

// On success the value is the text that the report prints instead of "ok". A missing identity file
// counts as a pass, while failing to find out whether it exists is an error.
Result<std::string> CheckIdentity() {
  const IdentityPaths paths;
  Result<bool> exists = PathExists(paths.config);
  if (!exists.ok()) return {"", exists.error};
  if (!exists.value) return {"none installed: only records with an empty robot ID are kept", Error::Ok()};
  std::optional<RobotInitConfig> identity;
  Result<bool> r = checkInitConfig(&identity, paths);
  // The bool is the verdict; identity is dereferenced only once it is true.
  if (!r.value) return {"", r.error};
  return {"ok, robot " + identity->robotid(), Error::Ok()};
}

// Calls LoadSettings directly because NewConfig accepts an empty path and returns defaults,
// whereas here an empty path is an error. The parser lets a file without "Endpoint" through, hence
// the separate test.
Error CheckObjectStorage(const std::string& path) {
  if (path.empty()) return Error("no ConfigFile in [object_storage]: no map image can be downloaded");
  Result<s3::Settings> settings = s3::LoadSettings(path);
  if (!settings.ok()) return settings.error;
  if (settings.value.Endpoint.empty()) return Error(path + " names no Endpoint");
  return Error::Ok();
}

}  // namespace

int RunChecks(const std::string& config_path) {
  bool all_ok = true;
  auto report = [&](const std::string& check, const Error& err, const std::string& ok_text = "ok") {
    WriteToStdout(check + ": " + (err ? err.text() : ok_text) + "\n");
    // Only ever cleared, so a later pass cannot hide an earlier failure.
    if (err) all_ok = false;
  };

  Config config;
  Error loaded = LoadConfig(config_path, &config);
  std::string section;
  if (loaded.ok()) loaded = CheckConfig(config, &section);
  // Only CheckConfig is given section, so a fault from LoadConfig keeps its text without a
  // "[section]" prefix.
  if (loaded && !section.empty()) loaded = Error("[" + section + "] " + loaded.text());
  report("configuration " + config_path, loaded);
  if (loaded) return 1;  // nothing else can be checked without it

  report("database", CheckDatabase(config.DBConf));
  Result<std::string> identity = CheckIdentity();
  report("identity", identity.error, identity.value);
  report("watch server " + config.WatchServer.Address, ProbeTls(config.WatchServer.Address, kCaBundlePath));
  report("api server " + config.ApiServer.Address, ProbeTls(config.ApiServer.Address, kCaBundlePath));
  report("object-storage settings", CheckObjectStorage(config.ObjectStorage.ConfigFile));
  return all_ok ? 0 : 1;
}

}  // namespace robotsync
