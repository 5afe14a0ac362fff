#ifndef ROBOT_SYNC_STORE_RECORDS_H_
#define ROBOT_SYNC_STORE_RECORDS_H_

// The two synchronised record types, their table columns and JSON keys.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/error.h"
#include "store/uuid.h"

namespace robotsync {

struct Model {
  int64_t CreatedOn = 0;   // Unix seconds
  int64_t ModifiedOn = 0;  // Unix seconds
  int64_t DeletedOn = 0;
  int64_t Deleted = 0;     // 0 (or NULL in the table): live; else soft-deleted
};

struct IDAuto {
  int32_t ID = 0;  // JSON key "_"
  robotsync::UUID UUID;
};

struct CronTask : Model, IDAuto {
  int64_t Type = 0;
  std::string Name;
  int32_t UserID = 0;
  std::string RobotID;
  std::string Desc;  // a JSON document
  int64_t CronTime = 0;  // JSON key "cron", column cron_time
  int64_t CronInterval = 0;
  int64_t IsActive = 0;

  static constexpr const char* TableName() { return "cron_task"; }
};

struct WorkMap : Model, IDAuto {
  std::string RobotID;
  std::string Name;
  std::string Building;
  std::string Floor;
  std::string UserID;
  std::string Zones;  // JSON documents
  std::string OriginalAddr;
  std::string PBStreamAddr;
  std::string InuseAddr;
  std::string Thumbnail;
  std::string ImportPkg;
  double Resolution = 0;
  std::string Origin;
  double OccupiedThresh = 0;
  double FreeThresh = 0;
  double Rotation = 0;
  std::string EditLayouts;
  std::string Segmentation;
  std::string PreMapID;

  static constexpr const char* TableName() { return "work_map"; }
};

// One field: its column, its JSON key, and where it lives in the record.
template <typename T>
struct FieldDef {
  using Ref = std::variant<int64_t T::*, int32_t T::*, double T::*, std::string T::*, UUID T::*>;
  const char* column;
  const char* json_key;
  Ref ref;
  // Left out of an insert when zero, so the database supplies the value.
  bool insert_only_when_set = false;
};

// The fields in record order: Model, IDAuto, then the type's own.
std::span<const FieldDef<CronTask>> Fields(const CronTask*);
std::span<const FieldDef<WorkMap>> Fields(const WorkMap*);

// Whether a field holds its zero value: 0, empty text, positive zero (a
// negative zero counts as set), the nil UUID.
template <typename T>
bool IsZero(const T& record, const FieldDef<T>& f) {
  return std::visit(
      [&](auto member) {
        const auto& v = record.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return v == 0 && !std::signbit(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v.empty();
        } else if constexpr (std::is_same_v<V, UUID>) {
          return v.IsNil();
        } else {
          return v == 0;
        }
      },
      f.ref);
}

// Decodes one JSON object: keys matched exactly, else ignoring case;
// unknown keys ignored; null or missing leaves the zero value. A value of
// the wrong type, a fraction or exponent or out-of-range number for an
// integer, or a uuid that does not parse refuses the record.
Result<CronTask> DecodeCronTask(std::string_view json);
Result<WorkMap> DecodeWorkMap(std::string_view json);
// The error texts name the field and the JSON type, never a text of the
// payload: a parse error leaves out the bytes the parser last read.

// The UUID of a payload that does not decode as a whole, when its "uuid"
// member can still be read.
std::optional<UUID> PayloadUuid(std::string_view json);

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_RECORDS_H_
