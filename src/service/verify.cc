#include "service/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "config/conf.h"
#include "identity/robot.h"
#include "images/image_file.h"
#include "images/map_dir.h"
#include "link/metered_watch.h"
#include "log/log.h"
#include "pull/api_client.h"
#include "pull/listing_reader.h"
#include "rpc/grpc_util.h"
#include "s3/s3_client.h"
#include "store/mysql_pool.h"
#include "store/records.h"

namespace robotsync {
namespace {

// Records compared per query of their rows.
constexpr size_t kBatch = 500;
// Extra rows read per query.
constexpr int kExtraPage = 1000;
// A listing that sends nothing for this long is given up, as a pull's is.
constexpr Duration kListingStall = std::chrono::seconds(60);
// Longer values are shown cut, in a difference's line.
constexpr size_t kShownValue = 80;

using UuidBytes = std::array<uint8_t, 16>;

struct Tally {
  int64_t records = 0;
  int64_t in_sync = 0;
  int64_t differing = 0;
  int64_t missing = 0;
  int64_t extra = 0;
  int64_t undecodable = 0;  // listed, but not as a record
  int64_t too_large = 0;    // listed, larger than a record may be
  bool checked = false;     // the listing and the rows were compared to the end
};

// Counts images, not maps: each map given to VerifyImages adds three in total, spread over these
// four counters.
struct ImageTally {
  int64_t in_sync = 0;
  int64_t differing = 0;
  int64_t missing = 0;
  int64_t unchecked = 0;
};

void Say(const std::string& line) { WriteToStdout(line + "\n"); }

// The cut is for display alone; values are compared whole. One of 81 bytes prints as its first 80
// in quotes with the dots outside them, so two values that differ after byte 80 print alike.
std::string Shown(const std::string& value) {
  if (value.size() <= kShownValue) return log::Quote(value);
  return log::Quote(value.substr(0, kShownValue)) + "...";
}

// The MD5 of the file at "path" in lower-case hex; empty when it cannot be
// read.
std::string PathMd5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string md5 = FileMd5(fd);
  ::close(fd);
  return md5;
}

// How a field of "record" reads in a row's text, and whether "text" holds
// it: numbers compare as numbers, texts exactly.
template <typename T>
bool SameValue(const T& record, const FieldDef<T>& f, const std::string& text,
               std::string* cloud) {
  // Every branch fills "cloud", on a match too, so the caller has the text ready for its message.
  return std::visit(
      [&](auto member) {
        const auto& v = record.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          *cloud = v;
          return text == v;
        } else if constexpr (std::is_same_v<V, UUID>) {
          *cloud = v.String();
          return text == *cloud;
        } else if constexpr (std::is_same_v<V, double>) {
          *cloud = fmt::format("{}", v);
          char* end = nullptr;
          // The whole text has to be a number: "1.50" equals 1.5, while "1.5x" and an empty text
          // match nothing.
          const double stored = std::strtod(text.c_str(), &end);
          return !text.empty() && *end == '\0' && stored == v;
        } else {
          *cloud = std::to_string(v);
          // Integers are compared in their plain decimal form, so "7" matches 7 and "07" does not.
          return text == *cloud;
        }
      },
      f.ref);
}

// FetchTextRows reads NULL back as an empty text, so an empty value counts as live here, just as
// NULL does in the query of ExtraRows.
bool Live(const std::string& deleted) { return deleted.empty() || deleted == "0"; }

class Verifier {
 public:
  Verifier(const Config& config, MysqlPool& pool, ResourceApi& api, std::string robot_id,
           std::optional<s3::Settings> s3)
      : config_(config), pool_(pool), api_(api), robot_id_(std::move(robot_id)) {
    // Without settings "s3_" stays empty, which VerifyImages takes as the sign to count each image
    // as unchecked.
    if (s3) s3_.emplace(std::move(*s3), SystemClock::Get());
  }

  template <typename T>
  void VerifyType(robot_api_server::ResourceType type, Result<T> (*decode)(std::string_view));
  void ImagesNotChecked(const std::string& why) { images_failed_ = why; }
  // The link is metered and the service's images wait for an unmetered one.
  void ImagesWaitForTheLink() { images_wait_ = true; }
  // The summary lines and the exit status.
  int Finish();

 private:
  template <typename T>
  Error List(robot_api_server::ResourceType type, Result<T> (*decode)(std::string_view),
             Tally& tally, std::vector<UuidBytes>& listed);
  template <typename T>
  Error CompareBatch(std::vector<T>& batch, Tally& tally);
  template <typename T>
  bool CompareRow(const T& record, const std::vector<std::string>& row);
  template <typename T>
  Error ExtraRows(std::vector<UuidBytes>& listed, Tally& tally);
  void VerifyImages(const WorkMap& map);
  // Prints but does not count: the caller must also raise a tally, or the exit status will not
  // show the difference.
  void Differs(const std::string& line) { Say(line); }
  // Each failure is printed as it happens, but the first one is kept, both for the closing line
  // and as the sign that the status is 2.
  void Failed(const std::string& what) {
    Say("could not check: " + what);
    if (failed_.empty()) failed_ = what;
  }

  const Config& config_;
  MysqlPool& pool_;
  ResourceApi& api_;
  const std::string robot_id_;
  std::optional<s3::S3Client> s3_;
  std::string images_failed_;  // why no image could be checked
  bool images_wait_ = false;
  // Keyed by table name, which sets the order of the summary lines. A std::map also keeps
  // VerifyType's reference to one Tally valid while other tables are added.
  std::map<std::string, Tally> tallies_;
  ImageTally images_;
  std::string failed_;  // the first check that could not be made
};

template <typename T>
void Verifier::VerifyType(robot_api_server::ResourceType type,
                          Result<T> (*decode)(std::string_view)) {
  Tally& tally = tallies_[T::TableName()];
  std::vector<UuidBytes> listed;
  if (Error err = List<T>(type, decode, tally, listed)) {
    Failed(std::string(T::TableName()) + ": " + err.text());
    return;
  }
  if (Error err = ExtraRows<T>(listed, tally)) {
    Failed(std::string(T::TableName()) + ": extra rows: " + err.text());
    return;
  }
  tally.checked = true;
}

// The whole listing, as a global sync reads it, compared batch by batch;
// "listed" gets this robot's UUIDs.
template <typename T>
Error Verifier::List(robot_api_server::ResourceType type, Result<T> (*decode)(std::string_view),
                     Tally& tally, std::vector<UuidBytes>& listed) {
  WatchEvent full;
  full.set_eventtype(robot_api_server::EventFullUpdate);
  Result<std::unique_ptr<ResourceCall>> call = OpenListing(&api_, type, &full);
  if (!call.ok()) return call.error;
  ListingReader<T> reader(*call.value, {T::TableName(), nullptr},
                          decode, "", robot_id_);
  std::vector<T> batch;
  while (true) {
    Result<typename ListingReader<T>::Item> read = reader.Next(kListingStall);
    if (!read.ok()) return read.error;
    typename ListingReader<T>::Item& item = read.value;
    using Kind = typename ListingReader<T>::Item::Kind;
    if (item.kind == Kind::kNothingYet) {
      return Error(ErrorKind::kStalled, "the listing sent nothing for 60 s");
    }
    if (item.kind == Kind::kEmpty) break;
    if (item.kind == Kind::kUndecodable) {
      // The robot cannot hold a record the cloud cannot express.
      Differs(log::Sprintf("%s: the record at index %d does not decode, and cannot be synced",
                           T::TableName(), item.index));
      ++tally.undecodable;
    }
    if (item.kind == Kind::kTooLarge) {
      Differs(log::Sprintf("%s: the record at index %d is larger than the service takes, and "
                           "cannot be synced",
                           T::TableName(), item.index));
      ++tally.too_large;
    }
    if (item.kind == Kind::kKept) {
      listed.push_back(item.record.UUID.bytes());
      batch.push_back(std::move(item.record));
      if (batch.size() == kBatch) {
        if (Error err = CompareBatch(batch, tally)) return err;
        batch.clear();
      }
    }
    if (item.last) break;
  }
  return CompareBatch(batch, tally);
}

template <typename T>
Error Verifier::CompareBatch(std::vector<T>& batch, Tally& tally) {
  // "IN ()" is not valid SQL. An empty batch comes up when the robot has no records or their
  // number is a multiple of kBatch.
  if (batch.empty()) return Error::Ok();
  // The null pointer serves to pick the record type. CompareRow asks for the same list, so column
  // i of this query is field i there; selecting in another order would compare the wrong columns.
  const auto fields = Fields(static_cast<const T*>(nullptr));
  std::string sql = "SELECT ";
  size_t uuid_column = 0, deleted_column = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += std::string("`") + fields[i].column + "`";
    if (std::string_view(fields[i].column) == "uuid") uuid_column = i;
    if (std::string_view(fields[i].column) == "deleted") deleted_column = i;
  }
  sql += std::string(" FROM `") + T::TableName() + "` WHERE `uuid` IN (";
  std::vector<SqlParam> params;
  for (size_t i = 0; i < batch.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    params.emplace_back(batch[i].UUID.String());
  }
  sql += ") ORDER BY `id`";
  Result<TextRows> rows = pool_.QueryRows(sql, params);
  if (!rows.ok()) return rows.error;
  std::map<std::string, std::vector<const std::vector<std::string>*>> by_uuid;
  // Several rows may share a UUID. The map points into "rows.value", which must stay unchanged
  // while the map is in use.
  for (const std::vector<std::string>& row : rows.value) by_uuid[row[uuid_column]].push_back(&row);

  for (const T& record : batch) {
    ++tally.records;
    const std::string uuid = record.UUID.String();
    const std::string where = std::string(T::TableName()) + " " + uuid;
    // A UUID without rows gets an empty list here, so the lookup needs no check of its own.
    const auto& mine = by_uuid[uuid];
    const bool deleted = record.Deleted != 0;
    size_t live = 0;
    for (const auto* row : mine) live += Live((*row)[deleted_column]);
    bool same = true;
    // A record that is not deleted needs at least one live row. The "continue" also passes over
    // the map's images, so those of a missing map enter no image count.
    if (!deleted && live == 0) {
      Differs(where + ": missing: " +
              (mine.empty() ? std::string("no row") : "only soft-deleted rows"));
      ++tally.missing;
      continue;
    }
    if (deleted && mine.empty()) {
      Differs(where + ": missing: no row of the deleted record");
      ++tally.missing;
      continue;
    }
    // Counted once as differing, however many rows are live, and those rows still have their
    // columns compared below.
    if (deleted && live > 0) {
      Differs(where + ": deleted in the cloud, but " + std::to_string(live) + " row(s) live");
      same = false;
    }
    // CompareRow stands to the left of "&&" so that it runs, and prints its differences, for a
    // later row even when an earlier one already differed.
    for (const auto* row : mine) {
      // What the upsert updates: every row for a deleted record, the live
      // ones otherwise (a soft-deleted copy beside a live row stays as it was).
      if (deleted || Live((*row)[deleted_column])) same = CompareRow(record, *row) && same;
    }
    if (same) {
      ++tally.in_sync;
    } else {
      ++tally.differing;
    }
    // The branch has to be chosen at compile time, since VerifyImages takes a WorkMap and the call
    // would not compile for another record type.
    if constexpr (std::is_same_v<T, WorkMap>) {
      if (!deleted) VerifyImages(record);
    }
  }
  return Error::Ok();
}

// The columns the upsert writes: every non-zero field but the row's own id
// and the service's own modified_on.
template <typename T>
bool Verifier::CompareRow(const T& record, const std::vector<std::string>& row) {
  const auto fields = Fields(static_cast<const T*>(nullptr));
  bool same = true;
  for (size_t i = 0; i < fields.size() && i < row.size(); ++i) {
    const std::string_view column = fields[i].column;
    // A zero field is passed over whatever the row holds: an empty text from the cloud beside "x"
    // on the robot is no difference, nor is a deleted value of 0 beside NULL.
    if (column == "id" || column == "modified_on" || IsZero(record, fields[i])) continue;
    std::string cloud;
    if (SameValue(record, fields[i], row[i], &cloud)) continue;
    Differs(std::string(T::TableName()) + " " + record.UUID.String() + ": " +
            std::string(column) + ": robot " + Shown(row[i]) + ", cloud " + Shown(cloud));
    // The loop goes on after a mismatch, so one row can print a line for each column that differs.
    same = false;
  }
  return same;
}

// This robot's live rows whose UUID the cloud did not list; reported, not
// counted as differences (the cloud may have dropped a record it once sent).
template <typename T>
Error Verifier::ExtraRows(std::vector<UuidBytes>& listed, Tally& tally) {
  // binary_search below needs this order; the listing's own order is not relied on.
  std::sort(listed.begin(), listed.end());
  const std::string sql = std::string("SELECT `uuid` FROM `") + T::TableName() +
                          "` WHERE `robot_id` = ? AND (`deleted` = 0 OR `deleted` IS NULL) "
                          "AND `uuid` > ? ORDER BY `uuid` LIMIT " + std::to_string(kExtraPage);
  std::string after;
  while (true) {
    // Each page starts after the last UUID of the page before, which works because the query sorts
    // by that column.
    Result<TextRows> page = pool_.QueryRows(sql, {robot_id_, after});
    if (!page.ok()) return page.error;
    for (const std::vector<std::string>& row : page.value) {
      const Result<UUID> uuid = UUID::Parse(row[0]);
      // A text that does not parse as a UUID cannot be in "listed", so its row is reported as
      // extra.
      if (uuid.ok() && std::binary_search(listed.begin(), listed.end(), uuid.value.bytes())) continue;
      Say(std::string(T::TableName()) + " " + row[0] +
          ": extra: a live row of this robot that the cloud no longer lists");
      ++tally.extra;
    }
    // A short page is the last: 2500 rows come as 1000, 1000 and 500. With exactly 1000 rows a
    // second query returns none and ends the loop.
    if (page.value.size() < static_cast<size_t>(kExtraPage)) return Error::Ok();
    after = page.value.back()[0];
  }
}

void Verifier::VerifyImages(const WorkMap& map) {
  const MapDir dir(config_.MapPath.Dir, map.UUID);
  for (const MapImage& image : kMapImages) {
    const std::string& key = map.*image.key;
    const std::string path = dir.FinalPath(image);
    const std::string where = "work_map " + map.UUID.String() + " " + image.names.final;
    if (!s3_) {
      ++images_.unchecked;
      continue;
    }
    const Result<s3::BodyHead> object = s3_->Probe(key);
    if (object.error.Is(ErrorKind::kInvalidParameter) || object.error.Is(ErrorKind::kNotFound)) {
      // As the pull skips it: an image the cloud names no object for, or
      // one the store does not have.
      Say(where + ": not checked: " + object.error.text());
      ++images_.unchecked;
      continue;
    }
    if (!object.ok()) {
      Failed(where + ": " + object.error.text());
      ++images_.unchecked;
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Differs(where + ": missing: the robot has no file for object " + log::Quote(key));
      ++images_.missing;
      continue;
    }
    if (!object.value.md5.empty()) {
      const std::string md5 = PathMd5(path);
      if (md5 == object.value.md5) {
        ++images_.in_sync;
      } else {
        Differs(where + ": robot's file has MD5 " + (md5.empty() ? "(unreadable)" : md5) +
                ", cloud's object " + log::Quote(key) + " has " + object.value.md5);
        ++images_.differing;
      }
      continue;
    }
    // No MD5 to check the bytes by: the state the service recorded with
    // the file, while the file is still the one it wrote.
    const std::string held = dir.File(image, key, nullptr).HeldEtag();
    if (!held.empty() && held == object.value.etag) {
      Say(where + ": in sync by its recorded state; its bytes could not be checked (the "
                  "object's ETag is no MD5)");
      ++images_.in_sync;
    } else {
      Differs(where + ": the file's recorded state " +
              (held.empty() ? std::string("is missing or no longer the file's")
                            : "names ETag " + held) +
              ", cloud's object has ETag " + object.value.etag +
              " (no MD5: the bytes could not be checked)");
      ++images_.differing;
    }
  }
}

int Verifier::Finish() {
  bool differs = false;
  for (const auto& [table, t] : tallies_) {
    // A table not compared to the end has no summary: its counts would
    // say less than they seem to.
    if (!t.checked) continue;
    Say(log::Sprintf("%s: %d records: %d in sync, %d differing, %d missing; %d extra rows", table,
                     t.records, t.in_sync, t.differing, t.missing, t.extra) +
        (t.undecodable > 0 ? log::Sprintf("; %d listed records do not decode", t.undecodable) : "") +
        (t.too_large > 0 ? log::Sprintf("; %d listed records are too large", t.too_large) : ""));
    differs = differs || t.differing > 0 || t.missing > 0 || t.undecodable > 0 || t.too_large > 0;
  }
  if (!images_failed_.empty()) Say("map images: not checked: " + images_failed_);
  const auto maps = tallies_.find(WorkMap::TableName());
  if (maps != tallies_.end() && maps->second.checked) {
    Say(log::Sprintf("map images: %d in sync, %d differing, %d missing; %d not checked",
                     images_.in_sync, images_.differing, images_.missing, images_.unchecked));
  }
  differs = differs || images_.differing > 0 || images_.missing > 0;
  if (images_wait_ && (images_.differing > 0 || images_.missing > 0)) {
    Say("map images: owed: the link is metered and [map_path] OnMetered is wait, so the service "
        "fetches them once the link is unmetered");
  }
  if (!failed_.empty() || !images_failed_.empty()) {
    Say("could not check everything: " + (failed_.empty() ? images_failed_ : failed_));
    return 2;
  }
  if (differs) {
    Say("differences found (a robot in the middle of a sync may differ for some seconds: run "
        "again to be sure)");
    return 1;
  }
  Say("in sync");
  return 0;
}

}  // namespace

int RunVerify(const std::string& config_path) {
  // Nothing goes to the journal; warnings of the libraries go to standard
  // error.
  log::L().SetOutput(std::make_shared<log::FdOutput>(2));
  log::L().SetLevel(log::Level::kWarn);
  auto cannot = [](const std::string& what) {
    Say("could not check: " + what);
    return 2;
  };

  Config config;
  Error loaded = LoadConfig(config_path, &config);
  std::string section;
  if (loaded.ok()) loaded = CheckConfig(config, &section);
  if (loaded) {
    return cannot("configuration " + config_path + ": " +
                  (section.empty() ? "" : "[" + section + "] ") + loaded.text());
  }
  const DBConf& db = config.DBConf;
  MysqlPool pool(DbSettings{db.User, db.Password, db.Host, db.Name}, 1, 1);
  if (Error err = pool.Ping()) return cannot("database: " + err.text());
  std::optional<RobotInitConfig> identity;
  if (Result<IdentityStatus> checked = SetupRobotInitConfig(false, &identity, SystemClock::Get());
      checked.error && checked.value == IdentityStatus::kRejected) {
    return cannot("identity: " + checked.error.text());
  }
  // Without an identity this robot's records cannot be told from the
  // others': every row would look extra, every record of the robot
  // missing. Only a robot that runs without one on purpose keeps the
  // records with an empty robot ID, and those are compared.
  if (!identity && !IdentityOptionalOf(config.Identity).value) {
    return cannot("identity: none installed at " + IdentityPaths().config +
                  ": this robot's records cannot be told from others' (set [identity] Optional "
                  "= true where the robot runs without one on purpose)");
  }
  ApiServerClient api(config.ApiServer.Address, kCaBundlePath, SystemClock::Get());

  std::optional<s3::Settings> settings;
  std::string no_images;
  if (config.ObjectStorage.ConfigFile.empty()) {
    no_images = "no [object_storage] ConfigFile";
  } else if (Result<s3::Settings> s = s3::NewConfig(config.ObjectStorage.ConfigFile); s.ok()) {
    s3::UseCredentials(config.credentials, &s.value);
    settings = std::move(s.value);
  } else {
    no_images = s.error.text();
  }
  Verifier verifier(config, pool, api, identity ? identity->robotid() : "", settings);
  if (!no_images.empty()) verifier.ImagesNotChecked(no_images);
  if (MeteredOf(config.MapPath).value.mode == OnMetered::kWait) {
    if (const std::optional<uint32_t> value = MeteredWatch::ReadOnce(); value && IsMeteredValue(*value)) {
      verifier.ImagesWaitForTheLink();
    }
  }
  verifier.VerifyType<CronTask>(robot_api_server::ResourceTypeCronTask, &DecodeCronTask);
  verifier.VerifyType<WorkMap>(robot_api_server::ResourceTypeMap, &DecodeWorkMap);
  return verifier.Finish();
}

}  // namespace robotsync
