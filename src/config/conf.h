#ifndef ROBOT_SYNC_CONFIG_CONF_H_
#define ROBOT_SYNC_CONFIG_CONF_H_

#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/credentials.h"
#include "common/error.h"
#include "common/free_space.h"
#include "config/ini.h"
#include "link/link_policy.h"

namespace robotsync {

struct ServerConf {
  std::string Address;
  // How often the connection is pinged to learn that it still carries
  // anything (a duration; "0": never; empty: kDefaultKeepAlive).
  std::string KeepAlive;
};

struct DBConf {
  std::string Type;
  std::string User;
  std::string Password;
  std::string Name;
  std::string Host;
};

struct MapPath {
  std::string Dir;
  // The free space that image downloads leave on Dir's file system (see
  // KeepFree); empty: five percent.
  std::string KeepFree;
  // "true": the directory of a map that the cloud deleted is removed.
  std::string PruneDeleted;
  // How often every image is read and checked against what was written (a
  // duration; "0": never; empty: kDefaultScrubInterval), and how fast
  // (bytes a second, with K, M or G; empty: kDefaultScrubBytesPerSecond).
  std::string ScrubInterval;
  std::string ScrubBytesPerSecond;
  // What image downloads do while the link is metered: "ignore" (empty),
  // "wait" or "cap"; with cap, at most MeteredBytesPerSecond (a rate as a
  // BandwidthSchedule slot writes it). See link/link_policy.h.
  std::string OnMetered;
  std::string MeteredBytesPerSecond;
};

struct ObjectStorage {
  std::string ConfigFile;  // the JSON object-storage settings; empty: defaults
};

struct MetricsConf {
  std::string Textfile;  // the metrics file to write; empty: none
};

struct SyncConf {
  // How long after the last successful global sync another one runs, so
  // that a change whose event was lost is healed (a duration, see
  // ParseDuration); "0": never; empty: kDefaultResyncInterval.
  std::string ResyncInterval;
};

struct IdentityConf {
  // "true": the robot runs without an identity file on purpose, keeping only
  // the records with an empty robot ID. Only -check reads it: the service
  // tolerates a missing identity either way.
  std::string Optional;
};

// The service's configuration. Filled once at start-up, before any other
// thread exists, and read-only afterwards.
struct Config {
  std::string filePath;
  ServerConf ApiServer;
  ServerConf WatchServer;
  robotsync::DBConf DBConf;
  robotsync::MapPath MapPath;
  robotsync::ObjectStorage ObjectStorage;
  MetricsConf Metrics;
  SyncConf Sync;
  IdentityConf Identity;
  // The secrets systemd handed over as credentials, read with the file. A
  // database password among them has taken the place of DBConf.Password;
  // the object-storage keys take the place of the settings file's.
  Credentials credentials;
  bool password_in_file = false;  // the file set a Password too
};

// A section record's keys and the fields they fill.
using SectionFields = std::vector<std::pair<const char*, std::string*>>;
SectionFields FieldsOf(ServerConf& c);
SectionFields FieldsOf(DBConf& c);
SectionFields FieldsOf(MapPath& c);
SectionFields FieldsOf(ObjectStorage& c);
SectionFields FieldsOf(MetricsConf& c);
SectionFields FieldsOf(SyncConf& c);
SectionFields FieldsOf(IdentityConf& c);

// Maps one section onto a record: each key is the field's name, matched
// case-sensitively; missing sections and keys leave fields untouched. Fails
// when a value's references cannot be resolved (a cycle, or too long).
Error mapTo(const IniFile& file, const std::string& section, const SectionFields& fields);

// Reads "path" into "config" (filePath included). The error is the reader's
// or the mapping's, already worded for the fatal log line. "unknown", when
// given, gets the file's UnknownNames.
Error LoadConfig(const std::string& path, Config* config,
                 std::vector<std::string>* unknown = nullptr);

// [map_path] KeepFree and PruneDeleted as values; the error names the key
// and what is wrong with its text.
Result<robotsync::KeepFree> KeepFreeOf(const MapPath& c);
Result<bool> PruneDeletedOf(const MapPath& c);
// [identity] Optional as a value.
Result<bool> IdentityOptionalOf(const IdentityConf& c);

// [map_path] ScrubInterval and ScrubBytesPerSecond as values: an interval
// of zero for never; a rate of at least 64K.
inline constexpr std::chrono::hours kDefaultScrubInterval{7 * 24};
inline constexpr int64_t kDefaultScrubBytesPerSecond = int64_t{4} << 20;
struct ScrubSettings {
  Duration interval = kDefaultScrubInterval;
  int64_t bytes_per_second = kDefaultScrubBytesPerSecond;
};
Result<ScrubSettings> ScrubOf(const MapPath& c);

// [map_path] OnMetered and MeteredBytesPerSecond as values. The rate is
// needed with cap, and refused without it (where it would do nothing).
struct MeteredSettings {
  robotsync::OnMetered mode = robotsync::OnMetered::kIgnore;
  int64_t bytes_per_second = 0;
};
Result<MeteredSettings> MeteredOf(const MapPath& c);

// [api_server] and [watch_server] KeepAlive as a value: zero for none.
// The default is the shortest interval a gRPC server with its default
// settings accepts, with margin: such a server allows a ping on a
// connection that carries no data once every 5 minutes, and ends the
// connection (GOAWAY "too_many_pings") for more. Refused under
// kLeastKeepAlive.
inline constexpr Duration kDefaultKeepAlive = std::chrono::seconds(330);
inline constexpr Duration kLeastKeepAlive = std::chrono::seconds(10);
Result<Duration> KeepAliveOf(const ServerConf& c);

// [sync] ResyncInterval as a value: zero for never. Refused under a minute
// (a global sync keeps a minute's pause after the last one anyway).
inline constexpr std::chrono::hours kDefaultResyncInterval{24};
Result<Duration> ResyncIntervalOf(const SyncConf& c);

// Every section the service reads, with its keys, in the file's order.
std::vector<std::pair<std::string, std::vector<std::string>>> KnownKeys();

// The sections and keys of "file" (read from "path") that the service does
// not read, each as a line naming the file and line, with the nearest
// known name when one is close: the service ignores them, and a default
// takes the place of what the operator meant. Keys of DEFAULT are the
// file's own, for its references, and never named.
std::vector<std::string> UnknownNames(const IniFile& file, const std::string& path);

// Whether a value is still a placeholder of the sample configuration: an
// address whose host is in a domain reserved for examples ("example",
// "example.com", ".net", ".org" and their subdomains), a secret that says
// "change-me", an access key that says "EXAMPLE" (as the object stores'
// documentation writes them).
bool IsPlaceholderAddress(std::string_view address);
bool IsPlaceholderSecret(std::string_view secret);
bool IsPlaceholderAccessKey(std::string_view key);
// A key of the configuration, and how messages name it: "[section] Key".
struct SettingKey {
  std::string section;
  std::string key;
  std::string Named() const { return "[" + section + "] " + key; }
};
// The keys of "config" that still hold a placeholder.
std::vector<SettingKey> Placeholders(const Config& config);

// Values that the service cannot start with: a KeepAlive it cannot read or
// under kLeastKeepAlive, a database port that is empty,
// not a number or outside 1-65535, an empty map directory (the maps would
// be written under "/"), a map directory, object-storage settings file or
// metrics file whose path is longer than the system opens (PATH_MAX), and a KeepFree, PruneDeleted, ScrubInterval,
// ScrubBytesPerSecond, OnMetered, MeteredBytesPerSecond or ResyncInterval it
// cannot read.
// "section" is set to the section at fault.
Error CheckConfig(const Config& config, std::string* section);

// The indented dump of the record printed at start-up. The password shows
// as a fixed mask.
std::string DumpConfig(const Config& config);

// Why a configuration file cannot be used.
struct ConfigFailure {
  std::string section;  // the section at fault; empty when the file could not be read
  Error error;          // Ok when the file is usable
};

// Loads "path" into "config" and, when it is usable, prints it on standard
// output. Start-up does not go on after a failure.
ConfigFailure SetConfig(const std::string& path, Config* config);

}  // namespace robotsync

#endif  // ROBOT_SYNC_CONFIG_CONF_H_
