#include "service/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/clock.h"
#include "common/file_util.h"
#include "common/free_space.h"
#include "config/conf.h"
#include "identity/robot.h"
#include "log/format.h"
#include "rpc/grpc_util.h"
#include "rpc/tls_probe.h"
#include "s3/s3_client.h"
#include "s3/s3_settings.h"
#include "store/mysql_pool.h"
#include "store/records.h"

namespace robotsync {
namespace {

// The object the check asks the store for: it need not exist (a store that
// answers "no such key" has taken the keys and knows the bucket).
constexpr const char* kProbeKey = "robot-syncd-check";

// What one check found: its answer on success ("ok" when empty), or why it
// failed.
struct Found {
  Error error;
  std::string ok_text;
};

Found Ok(std::string text = "") { return {Error::Ok(), std::move(text)}; }
Found Failed(std::string text) { return {Error(std::move(text)), ""}; }

// "what" joined by commas.
std::string Listed(const std::vector<std::string>& what) {
  std::string out;
  for (const std::string& w : what) out += (out.empty() ? "" : ", ") + w;
  return out;
}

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

// The rights an upsert needs on the table, read from the server's own
// record of the account's grants (global, on the database or a pattern of
// databases that matches it, on the table; the account's, its current
// role's and PUBLIC's): what is missing, named.
template <typename T>
Error CheckRights(MysqlPool& pool) {
  static const std::string kGrantees =
      "GRANTEE IN (CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', "
      "SUBSTRING_INDEX(CURRENT_USER(), '@', -1), ''''), "
      "CONCAT('''', IFNULL(CURRENT_ROLE(), ''), ''''), 'PUBLIC')";
  const std::string table = T::TableName();
  std::vector<std::string> missing;
  for (const char* right : {"SELECT", "INSERT", "UPDATE"}) {
    Result<int64_t> granted = pool.QueryInt(
        "SELECT (SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES WHERE " + kGrantees +
            " AND PRIVILEGE_TYPE = ?) + (SELECT COUNT(*) FROM information_schema.SCHEMA_PRIVILEGES "
            "WHERE " + kGrantees + " AND DATABASE() LIKE TABLE_SCHEMA AND PRIVILEGE_TYPE = ?) + "
            "(SELECT COUNT(*) FROM information_schema.TABLE_PRIVILEGES WHERE " + kGrantees +
            " AND TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND PRIVILEGE_TYPE = ?)",
        {std::string(right), std::string(right), table, std::string(right)});
    if (!granted.ok()) return granted.error;
    if (granted.value == 0) missing.push_back(right);
  }
  if (missing.empty()) return Error::Ok();
  return Error("the account may not " + Listed(missing) + " on table " + table +
               ", which every sync needs: GRANT SELECT, INSERT, UPDATE ON " + table + " to it");
}

Found CheckDatabase(const Config& config) {
  const DBConf& db = config.DBConf;
  for (const SettingKey& key : Placeholders(config)) {
    if (key.section == "database") {
      return Failed("not configured: " + key.Named() + " is still the sample's; write the robot's own");
    }
  }
  MysqlPool pool(DbSettings{db.User, db.Password, db.Host, db.Name}, 1, 1);
  if (Error err = pool.Ping()) {
    if (err.Is(ErrorKind::kConnection)) {
      return Failed(err.text() + ": is the database server running and listening there? See "
                                 "[database] Host");
    }
    return Failed(err.text() + ": see [database] User, Password and Name");
  }
  for (Error err : {CheckTable<CronTask>(pool), CheckTable<WorkMap>(pool),
                    CheckRights<CronTask>(pool), CheckRights<WorkMap>(pool)}) {
    if (err) return {std::move(err), ""};
  }
  return Ok();
}

Found CheckIdentity(const Config& config) {
  const IdentityPaths paths;
  Result<bool> exists = PathExists(paths.config);
  if (!exists.ok()) return {exists.error, ""};
  if (!exists.value) {
    const bool optional = IdentityOptionalOf(config.Identity).value;  // checked with the configuration
    if (optional) {
      return Ok("none installed, as [identity] Optional allows: only records with an empty "
                "robot ID are kept");
    }
    return Failed("none installed at " + paths.config +
                  ": the robot would keep none of its own records; install it, or set "
                  "[identity] Optional = true where the robot runs without one on purpose");
  }
  std::optional<RobotInitConfig> identity;
  Result<bool> r = checkInitConfig(&identity, paths);
  if (!r.value) return {r.error, ""};
  return Ok("ok, robot " + identity->robotid());
}

Found CheckServer(const std::string& key, const std::string& address) {
  if (IsPlaceholderAddress(address)) {
    return Failed("not configured: " + key + " is still the sample's; write the cloud's");
  }
  if (Error err = ProbeTls(address, kCaBundlePath)) return {std::move(err), ""};
  return Ok();
}

// One signed request, as a download makes it, and what its answer means.
// "file" is the settings as the file at "path" holds them.
Found CheckObjectStorage(const std::string& path, const Result<s3::Settings>& file,
                         const Credentials& credentials, std::string* peer) {
  if (path.empty()) return Failed("no ConfigFile in [object_storage]: no map image can be downloaded");
  if (!file.ok()) return {file.error, ""};
  s3::Settings s = file.value;
  s3::UseCredentials(credentials, &s);
  if (s.Endpoint.empty()) return Failed(path + " names no Endpoint");
  *peer = " " + s.Endpoint + ", bucket " + s.Bucket;
  if (const std::vector<std::string> placeholders = s3::Placeholders(s); !placeholders.empty()) {
    return Failed("not configured: " + Listed(placeholders) + " in " + path +
                  " still the sample's; write the object store's");
  }
  const s3::S3Client client(s, SystemClock::Get());
  const s3::S3Client::AccessAnswer answer = client.CheckAccess(kProbeKey);
  const std::string why = answer.error.text();
  switch (answer.access) {
    case s3::S3Client::Access::kOk:
      return Ok();
    case s3::S3Client::Access::kWrongKey:
      return Failed("the keys are refused (" + why + "): see AccessKey and SecretKey in " + path);
    case s3::S3Client::Access::kNoBucket:
      return Failed("bucket " + log::Quote(s.Bucket) + " does not exist (" + why + "): see Bucket in " +
                    path);
    case s3::S3Client::Access::kUnreachable:
      return Failed("no answer (" + why + "): is the object store up? See Endpoint in " + path);
    case s3::S3Client::Access::kTlsRefused:
      return Failed("the TLS handshake failed (" + why + "): see Endpoint's scheme in " + path +
                    ", and the store's certificate");
    case s3::S3Client::Access::kRefused:
      break;
  }
  return Failed("refused (" + why + ")");
}

// The nearest directory at or above "path" that exists, or empty.
std::string ExistingAncestor(std::filesystem::path path) {
  while (true) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
    if (!path.has_relative_path()) return "";
    path = path.parent_path();
  }
}

// A directory the service writes in: absolute, a directory or, unless it
// "must_exist", one the service makes (its nearest existing parent
// writable), and, with "keep_free", on a file system with more free space
// than the reserve. Nothing is made or written: only looked at.
Found CheckWritableDir(const std::string& key, const std::string& dir, const KeepFree* keep_free,
                       bool must_exist) {
  if (!dir.starts_with('/')) {
    return Failed(key + " " + log::Quote(dir) +
                  " is not an absolute path: under systemd the service's working directory is /");
  }
  const std::string existing = ExistingAncestor(dir);
  struct stat st;
  if (existing.empty() || ::stat(existing.c_str(), &st) != 0) {
    return Failed(key + " " + dir + ": none of its parents can be looked at");
  }
  if (!S_ISDIR(st.st_mode)) return Failed(key + " " + existing + " is not a directory");
  if (must_exist && existing != dir) {
    return Failed(key + "'s directory " + dir + " does not exist: the service makes none for it");
  }
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    return Failed(key + " " + existing + " cannot be written: " + std::strerror(errno));
  }
  std::string text = existing == dir ? "ok" : "ok, made in " + existing + " when first needed";
  if (keep_free != nullptr) {
    const int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(key + " " + existing + ": " + std::strerror(errno));
    Error err = keep_free->Check(fd, existing, 0);
    ::close(fd);
    if (err) return Failed(key + " " + dir + ": " + err.text());
  }
  return Ok(std::move(text));
}

// Where each secret comes from: a credential systemd handed over, or the
// settings file; a credential wins over a value the file gives too.
std::string SecretSources(const Config& config, const Result<s3::Settings>& s3_file_settings) {
  const Credentials& c = config.credentials;
  const auto from = [](const std::optional<std::string>& credential, const char* name,
                       bool in_file, const std::string& file) {
    if (!credential) return file;
    return std::string("credential ") + name + (in_file ? ", which wins over " + file + "'s" : "");
  };
  const std::string& s3_path = config.ObjectStorage.ConfigFile;
  const s3::Settings in_file = s3_file_settings.ok() ? s3_file_settings.value : s3::Settings{};
  const std::string s3_file = s3_path.empty() ? "no settings file" : s3_path;
  return "database password from " +
         from(c.db_password, kDbPasswordCredential, config.password_in_file, config.filePath) +
         "; object-storage access key from " +
         from(c.s3_access_key, kS3AccessKeyCredential, !in_file.AccessKey.empty(), s3_file) +
         ", secret key from " +
         from(c.s3_secret_key, kS3SecretKeyCredential, !in_file.SecretKey.empty(), s3_file);
}

}  // namespace

int RunChecks(const std::string& config_path) {
  bool all_ok = true;
  auto report = [&](const std::string& check, const Found& found) {
    const std::string& ok_text = found.ok_text.empty() ? "ok" : found.ok_text;
    WriteToStdout(check + ": " + (found.error ? found.error.text() : ok_text) + "\n");
    if (found.error) all_ok = false;
  };

  Config config;
  std::vector<std::string> unknown;
  Error loaded = LoadConfig(config_path, &config, &unknown);
  std::string section;
  if (loaded.ok()) loaded = CheckConfig(config, &section);
  if (loaded && !section.empty()) loaded = Error("[" + section + "] " + loaded.text());
  report("configuration " + config_path, {loaded, ""});
  // Named, never failed: the service ignores what it does not know.
  for (const std::string& line : unknown) WriteToStdout("warning: " + line + "\n");
  if (loaded) return 1;  // nothing else can be checked without it

  // The object-storage settings as the file holds them, read once.
  const std::string& s3_path = config.ObjectStorage.ConfigFile;
  const Result<s3::Settings> s3_file =
      s3_path.empty() ? Result<s3::Settings>{} : s3::LoadSettings(s3_path);
  report("secrets", Ok(SecretSources(config, s3_file)));
  report("database " + DbAddress(config.DBConf.Host), CheckDatabase(config));
  report("identity", CheckIdentity(config));
  report("watch server " + config.WatchServer.Address,
         CheckServer("[watch_server] Address", config.WatchServer.Address));
  report("api server " + config.ApiServer.Address,
         CheckServer("[api_server] Address", config.ApiServer.Address));
  std::string store_peer;
  const Found store = CheckObjectStorage(s3_path, s3_file, config.credentials, &store_peer);
  report("object storage" + store_peer, store);
  const KeepFree keep_free = KeepFreeOf(config.MapPath).value;  // checked with the configuration
  report("map root", CheckWritableDir("[map_path] Dir", config.MapPath.Dir, &keep_free, false));
  if (const std::string& file = config.Metrics.Textfile; !file.empty()) {
    // A relative path is refused by its own text.
    const std::string dir = file.starts_with('/') ? std::filesystem::path(file).parent_path().string() : file;
    report("metrics file", CheckWritableDir("[metrics] Textfile", dir, nullptr, true));
  }
  return all_ok ? 0 : 1;
}

}  // namespace robotsync
