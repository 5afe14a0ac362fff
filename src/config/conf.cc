/*
 * Loads the INI file into a Config, checks it and prints it. Sections ties each section name to
 * pointers into the record, and loading, the list of known keys and the search for unknown names
 * all work from that one table. Settings stay as text in the record; the functions ending in "Of"
 * turn them into values, and CheckConfig calls these beforehand so that a bad text is reported
 * with its section. Credentials are read after the file, because a database password among them
 * replaces the file's. SetConfig runs these steps in order and stops at the first failure.
 */
#include "config/conf.h"

#include <climits>
#include <tuple>

#include "link/bandwidth.h"

#include <strings.h>

#include "common/file_util.h"
#include "common/byte_size.h"
#include "common/host_port.h"
#include "config/duration.h"
#include "link/bandwidth.h"
#include "log/journal.h"
#include "log/log.h"

namespace robotsync {
namespace {

// The same text whatever the password is, so the dump shows neither its length nor whether one is
// set.
constexpr const char* kPasswordMask = "******";

// The fields point into the Config that was passed to Sections, so a mapping must not outlive it.
struct SectionMapping {
  const char* name;
  SectionFields fields;
};

// A section missing from this list is not filled from the file and is reported as unknown. The
// order matters too: sections are mapped in it, so it decides which fault is met first.
std::vector<SectionMapping> Sections(Config& c) {
  return {{"api_server", FieldsOf(c.ApiServer)},
          {"watch_server", FieldsOf(c.WatchServer)},
          {"database", FieldsOf(c.DBConf)},
          {"map_path", FieldsOf(c.MapPath)},
          {"object_storage", FieldsOf(c.ObjectStorage)},
          {"metrics", FieldsOf(c.Metrics)},
          {"sync", FieldsOf(c.Sync)},
          {"identity", FieldsOf(c.Identity)}};
}

// The edits that turn "a" into "b" (insertions, deletions, changes and
// swaps of neighbours), letters compared without case.
size_t EditDistance(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the casts.
  auto same = [](char x, char y) { return ::tolower(static_cast<unsigned char>(x)) == ::tolower(static_cast<unsigned char>(y)); };
  // d[i][j] is the distance between the first i letters of "a" and the first j of "b". Row and
  // column zero stand for an empty string, where the distance is the other one's length.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a letter of "a", adding one of "b", or pairing the two letters,
      // which is free when they match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      // Two neighbours swapped cost one edit instead of two: for "Hots" and "Host", d[4][4]
      // becomes d[2][2] + 1 = 1.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known name nearest to "name", when it is near enough to be what was
// meant (at most one edit in four letters, and at most two); empty if none.
std::string Nearest(const std::string& name, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = 0;
  for (const std::string& k : known) {
    const size_t distance = EditDistance(name, k);
    // The allowance follows the known name's length, held between 1 and 2: "Dir" gives 3 / 4 = 0,
    // raised to 1; "Password" gives 8 / 4 = 2; "MeteredBytesPerSecond" gives 21 / 4 = 5, cut to 2.
    const size_t allowed = std::min<size_t>(2, std::max<size_t>(1, k.size() / 4));
    // The strict comparison keeps the earlier of two equally near names, so the result depends on
    // the order of "known".
    if (distance <= allowed && (best.empty() || distance < best_distance)) {
      best = k;
      best_distance = distance;
    }
  }
  return best;
}

// Sets "failed_section" when a section cannot be mapped; leaves it empty
// when the file cannot be read or parsed.
Error LoadConfigImpl(const std::string& path, Config* config, std::string* failed_section,
                     std::vector<std::string>* unknown = nullptr) {
  Result<IniFile> file = IniFile::Load(path);
  if (!file.ok()) return file.error;
  // Gathered before the mapping, so the caller has the unknown names even when a section then
  // fails.
  if (unknown != nullptr) *unknown = UnknownNames(file.value, path);
  for (const SectionMapping& s : Sections(*config)) {
    // Sections mapped before a failure keep their new values, so "config" is partly filled after
    // an error.
    if (Error err = mapTo(file.value, s.name, s.fields)) {
      *failed_section = s.name;
      return err;
    }
  }
  Result<Credentials> credentials = ReadCredentials(CredentialsDirectory());
  if (!credentials.ok()) {
    *failed_section = "credentials";
    return credentials.error;
  }
  // Has to come before the next line, which may overwrite the file's password and with it the
  // evidence that there was one.
  config->password_in_file = !config->DBConf.Password.empty();
  // Copied rather than moved, because the credentials are stored whole just below and keep their
  // password.
  if (credentials.value.db_password) config->DBConf.Password = *credentials.value.db_password;
  config->credentials = std::move(credentials.value);
  return Error::Ok();
}

}  // namespace

SectionFields FieldsOf(ServerConf& c) { return {{"Address", &c.Address}, {"KeepAlive", &c.KeepAlive}}; }

SectionFields FieldsOf(DBConf& c) {
  return {{"Type", &c.Type},
          {"User", &c.User},
          {"Password", &c.Password},
          {"Name", &c.Name},
          {"Host", &c.Host}};
}

SectionFields FieldsOf(MapPath& c) {
  return {{"Dir", &c.Dir},
          {"KeepFree", &c.KeepFree},
          {"PruneDeleted", &c.PruneDeleted},
          {"ScrubInterval", &c.ScrubInterval},
          {"ScrubBytesPerSecond", &c.ScrubBytesPerSecond},
          {"OnMetered", &c.OnMetered},
          {"MeteredBytesPerSecond", &c.MeteredBytesPerSecond}};
}

// The two keys are judged as a pair: cap without a rate and a rate without cap are both errors.
// Outside cap, bytes_per_second stays 0.
Result<MeteredSettings> MeteredOf(const MapPath& c) {
  MeteredSettings s;
  Result<robotsync::OnMetered> mode = ParseOnMetered(c.OnMetered);
  if (!mode.ok()) return {{}, mode.error};
  s.mode = mode.value;
  const bool capped = s.mode == robotsync::OnMetered::kCap;
  if (c.MeteredBytesPerSecond.empty()) {
    if (capped) return {{}, Error("OnMetered cap needs a MeteredBytesPerSecond")};
    return {s, Error::Ok()};
  }
  if (!capped) {
    return {{}, Error("MeteredBytesPerSecond is only read with OnMetered cap")};
  }
  Result<int64_t> rate = ParseRate(c.MeteredBytesPerSecond);
  if (!rate.ok()) {
    return {{}, Error("MeteredBytesPerSecond " + log::Quote(c.MeteredBytesPerSecond) + ": " +
                      rate.error.text())};
  }
  // A zero rate gets past ParseRate, so it is refused here; cap mode would otherwise come back
  // with no limit to apply.
  if (rate.value == 0) return {{}, Error("MeteredBytesPerSecond off caps nothing: write a rate")};
  s.bytes_per_second = rate.value;
  return {s, Error::Ok()};
}

// Starts from the defaults and replaces what is set, so either key can be given without the other.
Result<ScrubSettings> ScrubOf(const MapPath& c) {
  ScrubSettings s;
  if (!c.ScrubInterval.empty()) {
    Result<Duration> d = ParseDuration(c.ScrubInterval);
    if (!d.ok()) return {{}, Error("ScrubInterval " + d.error.text())};
    s.interval = d.value;
  }
  if (!c.ScrubBytesPerSecond.empty()) {
    const std::optional<int64_t> rate = ParseByteSize(c.ScrubBytesPerSecond);
    // The floor is 64 * 1024 = 65536 bytes a second. A rate of zero falls under it, so scrubbing
    // is turned off through the interval, not the rate.
    if (!rate || *rate < (int64_t{64} << 10)) {
      return {{}, Error("ScrubBytesPerSecond " + log::Quote(c.ScrubBytesPerSecond) +
                        " is not a rate of at least 64K (bytes a second, with K, M or G)")};
    }
    s.bytes_per_second = *rate;
  }
  return {s, Error::Ok()};
}

Result<robotsync::KeepFree> KeepFreeOf(const MapPath& c) {
  if (c.KeepFree.empty()) return {robotsync::KeepFree(), Error::Ok()};
  return robotsync::KeepFree::Parse(c.KeepFree);
}

namespace {

// A key that is true or false (any case); empty is false.
Result<bool> FlagOf(const char* key, const std::string& value) {
  // Other spellings are errors rather than false: "yes" and "1" are refused here, although the
  // command line takes "1" for its flags.
  if (value.empty() || ::strcasecmp(value.c_str(), "false") == 0) return {false, Error::Ok()};
  if (::strcasecmp(value.c_str(), "true") == 0) return {true, Error::Ok()};
  return {false, Error(std::string(key) + " " + log::Quote(value) + " is not true or false")};
}

}  // namespace

Result<bool> PruneDeletedOf(const MapPath& c) { return FlagOf("PruneDeleted", c.PruneDeleted); }

Result<bool> IdentityOptionalOf(const IdentityConf& c) { return FlagOf("Optional", c.Optional); }

SectionFields FieldsOf(ObjectStorage& c) { return {{"ConfigFile", &c.ConfigFile}}; }

SectionFields FieldsOf(MetricsConf& c) { return {{"Textfile", &c.Textfile}}; }

SectionFields FieldsOf(SyncConf& c) { return {{"ResyncInterval", &c.ResyncInterval}}; }

SectionFields FieldsOf(IdentityConf& c) { return {{"Optional", &c.Optional}}; }

std::vector<std::pair<std::string, std::vector<std::string>>> KnownKeys() {
  // Serves only to get at the names. The field pointers into it are dropped and the names are
  // copied into strings, so the result does not refer to this local.
  Config names_only;
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const SectionMapping& s : Sections(names_only)) {
    out.emplace_back(s.name, std::vector<std::string>{});
    for (const auto& [key, field] : s.fields) out.back().second.push_back(key);
  }
  return out;
}

std::vector<std::string> UnknownNames(const IniFile& file, const std::string& path) {
  std::map<std::string, std::vector<std::string>> keys;
  // Kept beside the map because the map sorts its keys, while Nearest settles ties by the order of
  // this list.
  std::vector<std::string> sections;
  for (auto& [section, section_keys] : KnownKeys()) {
    sections.push_back(section);
    keys[section] = std::move(section_keys);
  }
  std::vector<std::string> out;
  auto suggest = [](const std::string& nearest, const std::string& shown) {
    return nearest.empty() ? std::string() : "; did you mean " + shown + "?";
  };
  for (const IniFile::Name& n : file.names()) {
    if (n.section == kDefaultSection) continue;
    const auto known = keys.find(n.section);
    const std::string where = log::Sprintf("%s:%d: ", path, n.line);
    if (known == keys.end()) {
      if (!n.key.empty()) continue;  // named once, at its header
      const std::string nearest = Nearest(n.section, sections);
      out.push_back(where + "unknown section [" + n.section + "]: its keys are ignored" +
                    suggest(nearest, "[" + nearest + "]"));
      continue;
    }
    // An empty key is the header of a known section. Keys must match in case, but Nearest ignores
    // case, so "address" in [api_server] is reported with "Address" suggested at distance 0.
    if (n.key.empty() ||
        std::find(known->second.begin(), known->second.end(), n.key) != known->second.end()) {
      continue;
    }
    const std::string nearest = Nearest(n.key, known->second);
    out.push_back(where + "unknown key " + n.key + " in [" + n.section +
                  "]: it is ignored" + suggest(nearest, nearest));
  }
  return out;
}

Result<Duration> KeepAliveOf(const ServerConf& c) {
  if (c.KeepAlive.empty()) return {kDefaultKeepAlive, Error::Ok()};
  Result<Duration> d = ParseDuration(c.KeepAlive);
  if (!d.ok()) return {{}, Error("KeepAlive " + d.error.text())};
  // Zero passes, as it turns the pings off; 9 seconds is refused and 10 is accepted.
  if (d.value > Duration::zero() && d.value < kLeastKeepAlive) {
    return {{}, Error("KeepAlive " + log::Quote(c.KeepAlive) +
                      " is under 10 seconds (0 turns the pings off)")};
  }
  return d;
}

Result<Duration> ResyncIntervalOf(const SyncConf& c) {
  if (c.ResyncInterval.empty()) return {kDefaultResyncInterval, Error::Ok()};
  Result<Duration> d = ParseDuration(c.ResyncInterval);
  if (!d.ok()) return {{}, Error("ResyncInterval " + d.error.text())};
  // As with KeepAlive, zero passes and means off; 59 seconds is refused and 60 is accepted.
  if (d.value > Duration::zero() && d.value < std::chrono::minutes(1)) {
    return {{}, Error("ResyncInterval " + log::Quote(c.ResyncInterval) +
                      " is under a minute (0 turns the resync off)")};
  }
  return d;
}

Error mapTo(const IniFile& file, const std::string& section, const SectionFields& fields) {
  // A missing section is no error: its fields keep what they held.
  if (!file.HasSection(section)) return Error::Ok();
  for (const auto& [key, field] : fields) {
    Result<std::optional<std::string>> value = file.Value(section, key);
    if (!value.ok()) return value.error;
    // A key written with an empty value counts as not set and does not clear the field, so a
    // default already in the record, or the one applied later to an empty text, still holds.
    if (value.value && !value.value->empty()) *field = std::move(*value.value);
  }
  return Error::Ok();
}

// Only reads and maps: CheckConfig is not run, and the name of a failed section is dropped.
// Callers that need either use SetConfig or call CheckConfig themselves.
Error LoadConfig(const std::string& path, Config* config, std::vector<std::string>* unknown) {
  config->filePath = path;
  std::string failed_section;
  return LoadConfigImpl(path, config, &failed_section, unknown);
}

// Cuts the address down to its host before comparing: first the scheme, then the path, the port,
// upper case and trailing dots. The path has to go before the port, as a colon in it would be
// taken for the port's.
bool IsPlaceholderAddress(std::string_view address) {
  if (const size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  if (address.starts_with('[')) return false;  // an IPv6 address
  // Without a colon rfind gives npos, and substr then keeps the whole text.
  std::string host(address.substr(0, address.rfind(':')));
  for (char& c : host) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  while (host.ends_with('.')) host.pop_back();
  for (const std::string_view domain : {"example", "example.com", "example.net", "example.org"}) {
    // A longer host matches only when a dot stands before the domain, so "counterexample" is not
    // taken for a subdomain of "example".
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Finds the mark anywhere in the text, so a secret built around it counts too; the case must
// match.
bool IsPlaceholderSecret(std::string_view secret) {
  return secret.find("change-me") != std::string_view::npos;
}

bool IsPlaceholderAccessKey(std::string_view key) {
  return key.find("EXAMPLE") != std::string_view::npos;
}

std::vector<SettingKey> Placeholders(const Config& config) {
  std::vector<SettingKey> out;
  if (IsPlaceholderAddress(config.ApiServer.Address)) out.push_back({"api_server", "Address"});
  if (IsPlaceholderAddress(config.WatchServer.Address)) out.push_back({"watch_server", "Address"});
  if (IsPlaceholderAddress(config.DBConf.Host)) out.push_back({"database", "Host"});
  // After loading, this is the password in effect: a sample password in the file is not reported
  // once a credential has replaced it.
  if (IsPlaceholderSecret(config.DBConf.Password)) out.push_back({"database", "Password"});
  return out;
}

// Stops at the first fault, so one error is reported at a time, and leaves "section" alone when
// there is none. The parsed values are thrown away; code that needs them calls the same functions
// again.
Error CheckConfig(const Config& config, std::string* section) {
  for (const auto& [in, server] : {std::pair{"api_server", &config.ApiServer},
                                   std::pair{"watch_server", &config.WatchServer}}) {
    if (Error err = KeepAliveOf(*server).error) {
      *section = in;
      return err;
    }
  }
  if (Result<HostPort> host = SplitHostPort(config.DBConf.Host, "127.0.0.1", 3306); !host.ok()) {
    *section = "database";
    return Error("Host: " + host.error.text());
  }
  if (config.MapPath.Dir.empty()) {
    *section = "map_path";
    return Error("Dir is empty: the map files would be written under \"/\"");
  }
  // A path the system cannot open is refused here, once, rather than in
  // every error line that would quote it.
  const std::tuple<const char*, const char*, const std::string*> paths[] = {
      {"map_path", "Dir", &config.MapPath.Dir},
      {"object_storage", "ConfigFile", &config.ObjectStorage.ConfigFile},
      {"metrics", "Textfile", &config.Metrics.Textfile}};
  for (const auto& [in, key, value] : paths) {
    // PATH_MAX counts the closing null byte. Where it is 4096, a path of 4095 bytes passes and one
    // of 4096 is refused.
    if (value->size() >= PATH_MAX) {
      *section = in;
      return Error(log::Sprintf("%s is %d bytes long; a path has at most %d", key, value->size(),
                                PATH_MAX - 1));
    }
  }
  // All four are evaluated before the loop starts; the order of the list decides which error is
  // returned.
  for (const Error& err : {KeepFreeOf(config.MapPath).error, PruneDeletedOf(config.MapPath).error,
                           ScrubOf(config.MapPath).error, MeteredOf(config.MapPath).error}) {
    if (err) {
      *section = "map_path";
      return err;
    }
  }
  if (Error err = ResyncIntervalOf(config.Sync).error) {
    *section = "sync";
    return err;
  }
  if (Error err = IdentityOptionalOf(config.Identity).error) {
    *section = "identity";
    return err;
  }
  return Error::Ok();
}

// Shows the settings as text, not as parsed values, so an empty string means that a default
// applies. The lines are written by hand and not taken from FieldsOf: a new field needs its own
// line here.
std::string DumpConfig(const Config& c) {
  auto text = [](const std::string& v) { return "string " + log::Quote(v); };
  std::string out;
  out += "Config {\n";
  out += "  filePath: " + text(c.filePath) + "\n";
  out += "  ApiServer: ServerConf {\n    Address: " + text(c.ApiServer.Address) + "\n";
  out += "    KeepAlive: " + text(c.ApiServer.KeepAlive) + "\n  }\n";
  out += "  WatchServer: ServerConf {\n    Address: " + text(c.WatchServer.Address) + "\n";
  out += "    KeepAlive: " + text(c.WatchServer.KeepAlive) + "\n  }\n";
  out += "  DBConf: DBConf {\n";
  out += "    Type: " + text(c.DBConf.Type) + "\n";
  out += "    User: " + text(c.DBConf.User) + "\n";
  // The password must not go through text() like its neighbours. The credentials member is left
  // out of the dump altogether.
  out += std::string("    Password: string ") + kPasswordMask + "\n";
  out += "    Name: " + text(c.DBConf.Name) + "\n";
  out += "    Host: " + text(c.DBConf.Host) + "\n";
  out += "  }\n";
  out += "  MapPath: MapPath {\n    Dir: " + text(c.MapPath.Dir) + "\n";
  out += "    KeepFree: " + text(c.MapPath.KeepFree) + "\n";
  out += "    PruneDeleted: " + text(c.MapPath.PruneDeleted) + "\n";
  out += "    ScrubInterval: " + text(c.MapPath.ScrubInterval) + "\n";
  out += "    ScrubBytesPerSecond: " + text(c.MapPath.ScrubBytesPerSecond) + "\n";
  out += "    OnMetered: " + text(c.MapPath.OnMetered) + "\n";
  out += "    MeteredBytesPerSecond: " + text(c.MapPath.MeteredBytesPerSecond) + "\n  }\n";
  out += "  ObjectStorage: ObjectStorage {\n    ConfigFile: " + text(c.ObjectStorage.ConfigFile) +
         "\n  }\n";
  out += "  Metrics: MetricsConf {\n    Textfile: " + text(c.Metrics.Textfile) + "\n  }\n";
  out += "  Sync: SyncConf {\n    ResyncInterval: " + text(c.Sync.ResyncInterval) + "\n  }\n";
  out += "  Identity: IdentityConf {\n    Optional: " + text(c.Identity.Optional) + "\n  }\n";
  out += "}\n";
  return out;
}

ConfigFailure SetConfig(const std::string& path, Config* config) {
  config->filePath = path;
  log::Infof("Use config file %s", path);

  ConfigFailure failure;
  // The section stays empty when the file cannot be read or parsed, which is how the caller tells
  // that case from a bad setting.
  failure.error = LoadConfigImpl(path, config, &failure.section);
  // Checked only after a complete load, since a partly filled record could add a second,
  // misleading error.
  if (failure.error.ok()) failure.error = CheckConfig(*config, &failure.section);
  // Printed last, so the dump appears only for a configuration that passed, with any credential
  // already in place.
  if (failure.error.ok()) log::WriteBlockToStdout(DumpConfig(*config));
  return failure;
}

}  // namespace robotsync
