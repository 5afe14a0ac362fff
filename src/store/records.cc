/*
 * Turns JSON payloads into CronTask and WorkMap records, driven by one table per type that ties
 * together a column, a JSON key and a member. Decode parses the text, walks the table rather than
 * the payload's keys, and stores each value through the member pointer, converting by the member's
 * C++ type. The first value that does not fit ends it with an error. Fields hands out the same
 * tables, so a change to one affects both decoding and its users. PayloadUuid bypasses the tables
 * and reads just the uuid.
 */
#include "store/records.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_keys.h"
#include "log/format.h"

namespace robotsync {
namespace {

// The members belong to Model and IDAuto, and pointers to them convert implicitly to pointers into
// T, which derives from both. That lets one list serve both record types.
template <typename T>
std::vector<FieldDef<T>> BaseFields() {
  // The id is read from the key "_" and is marked as insert_only_when_set, so an id of 0 is left
  // to the database.
  return {
      {"created_on", "created_on", &T::CreatedOn},
      {"modified_on", "modified_on", &T::ModifiedOn},
      {"deleted_on", "deleted_on", &T::DeletedOn},
      {"deleted", "deleted", &T::Deleted},
      {"id", "_", &T::ID, true},
      {"uuid", "uuid", &T::UUID},
  };
}

// The shared fields stay in front, which gives the record order that the header promises for
// Fields.
template <typename T>
std::vector<FieldDef<T>> With(std::vector<FieldDef<T>> base, std::vector<FieldDef<T>> own) {
  base.insert(base.end(), own.begin(), own.end());
  return base;
}

// Built during static initialisation, so initialisers in other source files cannot count on it
// being filled. The column cron_time is read from the key "cron".
const std::vector<FieldDef<CronTask>> kCronTaskFields = With<CronTask>(
    BaseFields<CronTask>(), {
                                {"task_type", "task_type", &CronTask::Type},
                                {"name", "name", &CronTask::Name},
                                {"user_id", "user_id", &CronTask::UserID},
                                {"robot_id", "robot_id", &CronTask::RobotID},
                                {"desc", "desc", &CronTask::Desc},
                                {"cron_time", "cron", &CronTask::CronTime},
                                {"cron_interval", "cron_interval", &CronTask::CronInterval},
                                {"is_active", "is_active", &CronTask::IsActive},
                            });

// user_id is text here but an int32 in CronTask: "7" in quotes is accepted here and a bare 7
// refused. An empty zones, edit_layouts or segmentation is left out of an insert.
const std::vector<FieldDef<WorkMap>> kWorkMapFields = With<WorkMap>(
    BaseFields<WorkMap>(), {
                               {"robot_id", "robot_id", &WorkMap::RobotID},
                               {"name", "name", &WorkMap::Name},
                               {"building", "building", &WorkMap::Building},
                               {"floor", "floor", &WorkMap::Floor},
                               {"user_id", "user_id", &WorkMap::UserID},
                               {"zones", "zones", &WorkMap::Zones, true},
                               {"original_addr", "original_addr", &WorkMap::OriginalAddr},
                               {"pbstream_addr", "pbstream_addr", &WorkMap::PBStreamAddr},
                               {"inuse_addr", "inuse_addr", &WorkMap::InuseAddr},
                               {"thumbnail", "thumbnail", &WorkMap::Thumbnail},
                               {"import_pkg", "import_pkg", &WorkMap::ImportPkg},
                               {"resolution", "resolution", &WorkMap::Resolution},
                               {"origin", "origin", &WorkMap::Origin},
                               {"occupied_thresh", "occupied_thresh", &WorkMap::OccupiedThresh},
                               {"free_thresh", "free_thresh", &WorkMap::FreeThresh},
                               {"rotation", "rotation", &WorkMap::Rotation},
                               {"edit_layouts", "edit_layouts", &WorkMap::EditLayouts, true},
                               {"segmentation", "segmentation", &WorkMap::Segmentation, true},
                               {"pre_map_id", "pre_map_id", &WorkMap::PreMapID},
                           });

template <typename Int>
Error DecodeInt(const nlohmann::json& v, const char* key, Int* out) {
  const char* type = sizeof(Int) == 8 ? "int64" : "int32";
  if (v.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned and negative ones as signed, so the two
    // are checked apart. For int32, 2147483647 is stored and 2147483648 is refused.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return Error(log::Sprintf("json: number %v out of range for field %s of type %s", u,
                                  key, type));
      }
      *out = static_cast<Int>(u);
      return Error::Ok();
    }
    // Negative numbers end up here. For int32, -2147483649 is refused; for int64 the check cannot
    // fail.
    const int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return Error(
          log::Sprintf("json: number %v out of range for field %s of type %s", i, key, type));
    }
    *out = static_cast<Int>(i);
    return Error::Ok();
  }
  // Reached by numbers the parser holds as floating point: 1.5, but also 1.0, 1e3 and integers too
  // large for 64 bits.
  if (v.is_number()) {
    return Error(log::Sprintf("json: cannot unmarshal number %v into field %s of type %s",
                              v.dump(), key, type));
  }
  return WrongJsonType(v, key, type);
}

// The parser's words without what it last read: those are the payload's
// own bytes, which may not even be UTF-8, and never belong in a log line.
// What it expected instead is kept when it is one of the parser's own token
// names (the bytes read may end like one).
std::string ParseErrorText(const nlohmann::json::exception& e) {
  static const char* const kTokenNames[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal",
  };
  std::string text = e.what();
  // The first match is the right one: only the parser's own words stand before it, so a payload
  // containing the same phrase cannot move the cut.
  const size_t read = text.find("; last read: ");
  if (read == std::string::npos) return text;
  std::string out = text.substr(0, read);
  for (const char* name : kTokenNames) {
    const std::string expected = std::string("; expected ") + name;
    // The size test makes the match start after the cut and keeps the subtraction from wrapping.
    // Example: "invalid literal; last read: 'x'; expected ':'" becomes "invalid literal; expected
    // ':'".
    if (text.size() - read > expected.size() &&
        text.compare(text.size() - expected.size(), expected.size(), expected) == 0) {
      return out + expected;
    }
  }
  return out;
}

template <typename T>
Result<T> Decode(std::string_view text, const std::vector<FieldDef<T>>& fields) {
  nlohmann::json doc;
  try {
    // Throws on bad syntax and on invalid UTF-8. When the same key is given twice, the last value
    // counts.
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return {{}, Error(ParseErrorText(e))};
  }
  if (!doc.is_object()) {
    return {{}, Error(log::Sprintf("json: cannot unmarshal %s into %s", doc.type_name(),
                                   T::TableName()))};
  }
  T record;
  for (const FieldDef<T>& f : fields) {
    const nlohmann::json* v = FieldValue(doc, f.json_key);
    if (v == nullptr) continue;
    // The lambda is compiled for each member type in FieldDef::Ref. The last branch takes whatever
    // is left to be a UUID, so a type added to Ref needs a branch of its own.
    Error err = std::visit(
        [&](auto member) -> Error {
          auto& field = record.*member;
          using V = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, int32_t>) {
            return DecodeInt(*v, f.json_key, &field);
          } else if constexpr (std::is_same_v<V, double>) {
            // Integers pass as well: 1 is stored as 1.0.
            if (!v->is_number()) return WrongJsonType(*v, f.json_key, "float64");
            field = v->get<double>();
            return Error::Ok();
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (!v->is_string()) return WrongJsonType(*v, f.json_key, "string");
            field = v->get<std::string>();
            return Error::Ok();
          } else {
            if (!v->is_string()) return WrongJsonType(*v, f.json_key, "UUID");
            Result<UUID> u = UUID::Parse(v->get<std::string>());
            if (!u.ok()) return u.error;
            field = u.value;
            return Error::Ok();
          }
        },
        f.ref);
    // Fields stored so far are discarded with the record, so a caller does not get a half-filled
    // one.
    if (err) return {{}, err};
  }
  return {std::move(record), Error::Ok()};
}

}  // namespace

// The pointer only selects the overload and is not read, so null will do. The span refers to the
// table itself, without a copy.
std::span<const FieldDef<CronTask>> Fields(const CronTask*) { return kCronTaskFields; }
std::span<const FieldDef<WorkMap>> Fields(const WorkMap*) { return kWorkMapFields; }

Result<CronTask> DecodeCronTask(std::string_view json) { return Decode(json, kCronTaskFields); }
Result<WorkMap> DecodeWorkMap(std::string_view json) { return Decode(json, kWorkMapFields); }

std::optional<UUID> PayloadUuid(std::string_view json) {
  // With exceptions off, bad syntax yields a discarded value, which is not an object, so the
  // payload must still be valid JSON. What is forgiven is a bad value elsewhere: with a valid uuid
  // and "floor": 3, DecodeWorkMap refuses the payload because floor is text, yet the uuid is
  // returned here.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const nlohmann::json* v = FieldValue(doc, "uuid");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  Result<UUID> uuid = UUID::Parse(v->get<std::string>());
  if (!uuid.ok()) return std::nullopt;
  return uuid.value;
}

}  // namespace robotsync
