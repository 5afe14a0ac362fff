#include "store/store.h"

#include "common/file_util.h"
#include "log/log.h"

namespace robotsync {
namespace {

constexpr std::chrono::seconds kSetupRetry{3};

std::string Quoted(const char* name) { return std::string("`") + name + "`"; }

template <typename T>
SqlParam Param(const T& record, const FieldDef<T>& f) {
  return std::visit(
      [&](auto member) -> SqlParam {
        const auto& v = record.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, UUID>) {
          return v.String();
        } else {
          return v;
        }
      },
      f.ref);
}

std::unique_ptr<MysqlPool>& ProcessPool() {
  static std::unique_ptr<MysqlPool> pool;
  return pool;
}

std::unique_ptr<Database>& ProcessDb() {
  static std::unique_ptr<Database> db;
  return db;
}

}  // namespace

Condition valid() { return {"(`deleted` = ? OR `deleted` is NULL)", {int64_t{0}}}; }

Condition byUUID(const UUID& uuid) { return {"`uuid` = ?", {uuid.String()}}; }

Condition And(const Condition& a, const Condition& b) {
  Condition c{a.text + " AND " + b.text, a.params};
  c.params.insert(c.params.end(), b.params.begin(), b.params.end());
  return c;
}

Error Database::OpenGroup() {
  if (!grouping_ || group_) return Error::Ok();
  Result<std::unique_ptr<MysqlPool::Transaction>> t = pool_.Begin();
  if (!t.ok()) return t.error;
  group_ = std::move(t.value);
  return Error::Ok();
}

Result<int64_t> Database::QueryInt(const std::string& sql, const std::vector<SqlParam>& params) {
  if (Error err = OpenGroup()) return {0, err};
  return group_ ? group_->QueryInt(sql, params) : pool_.QueryInt(sql, params);
}

Result<ExecResult> Database::Exec(const std::string& sql, const std::vector<SqlParam>& params) {
  if (Error err = OpenGroup()) return {{}, err};
  return group_ ? group_->Exec(sql, params) : pool_.Exec(sql, params);
}

Error Database::EndGroup(bool keep) {
  grouping_ = false;
  std::unique_ptr<MysqlPool::Transaction> group = std::move(group_);
  if (!group || !keep) return Error::Ok();  // rolled back as it goes
  return group->Commit();
}

template <typename T>
Result<int64_t> Database::Count(const Condition& where) {
  return QueryInt("SELECT count(*) FROM " + Quoted(T::TableName()) + " WHERE " + where.text,
                        where.params);
}

template <typename T>
Result<int64_t> Database::CountLive(const UUID& uuid) {
  return Count<T>(And(valid(), byUUID(uuid)));
}

Result<int64_t> Database::GetTaskByUUID(const UUID& uuid) { return CountLive<CronTask>(uuid); }

template <typename T>
Error Database::Insert(T& record) {
  BeforeCreate(record);
  const int64_t now = clock_.NowUnix();
  if (record.CreatedOn == 0) record.CreatedOn = now;
  if (record.ModifiedOn == 0) record.ModifiedOn = now;

  std::string columns;
  std::string marks;
  std::vector<SqlParam> params;
  for (const FieldDef<T>& f : Fields(static_cast<const T*>(nullptr))) {
    if (f.insert_only_when_set && IsZero(record, f)) continue;
    if (!columns.empty()) {
      columns += ",";
      marks += ",";
    }
    columns += Quoted(f.column);
    marks += "?";
    params.push_back(Param(record, f));
  }
  const std::string sql =
      "INSERT INTO " + Quoted(T::TableName()) + " (" + columns + ") VALUES (" + marks + ")";
  Result<ExecResult> r = Exec(sql, params);
  if (!r.ok()) return r.error;
  record.ID = static_cast<int32_t>(r.value.insert_id);
  return Error::Ok();
}

template <typename T>
Error Database::Update(const T& record) {
  std::string sets = "`modified_on`=?";
  std::vector<SqlParam> params = {clock_.NowUnix()};
  for (const FieldDef<T>& f : Fields(static_cast<const T*>(nullptr))) {
    if (std::string_view(f.column) == "modified_on" || IsZero(record, f)) continue;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "," + std::string.
    sets += ',';
    sets += Quoted(f.column);
    sets += "=?";
    params.push_back(Param(record, f));
  }
  const Condition where = byUUID(record.UUID);
  params.insert(params.end(), where.params.begin(), where.params.end());
  const std::string sql =
      "UPDATE " + Quoted(T::TableName()) + " SET " + sets + " WHERE " + where.text;
  return Exec(sql, params).error;
}

template <typename T>
Error Database::UpSert(T& record) {
  Result<int64_t> live = CountLive<T>(record.UUID);
  if (!live.ok()) return live.error;
  if (live.value > 0) return Update(record);
  if (record.Deleted != 0) {
    // A deleted record whose rows are all soft-deleted already: update them
    // rather than add one more deleted copy at every sync.
    Result<int64_t> any = Count<T>(byUUID(record.UUID));
    if (!any.ok()) return any.error;
    if (any.value > 0) return Update(record);
  }
  return Insert(record);
}

Error Database::UpSertOneCronTask(CronTask& task) { return UpSert(task); }
Error Database::UpSertOneWorkMap(WorkMap& map) { return UpSert(map); }

Error Setup(bool wait, const DbSettings& settings, Clock& clock) {
  for (int attempt = 0;;) {
    auto pool = std::make_unique<MysqlPool>(settings, 10, 20);
    Error err = pool->Ping();
    if (err.ok()) {
      ProcessPool() = std::move(pool);
      ProcessDb() = std::make_unique<Database>(clock, *ProcessPool());
      return Error::Ok();
    }
    const std::string line = log::Sprintf("failed to initialize database, got error %v\n", err);
    WriteToStdout(line);
    log::Errorf("models.Setup err: %v", err);
    if (!wait) return err;
    ++attempt;
    log::Infof("Waiting for db ready..., try count: %d", attempt);
    clock.SleepFor(kSetupRetry);
  }
}

Database* ProcessDatabase() { return ProcessDb().get(); }

}  // namespace robotsync
