#ifndef ROBOT_SYNC_STORE_STORE_H_
#define ROBOT_SYNC_STORE_STORE_H_

#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "store/mysql_pool.h"
#include "store/records.h"

namespace robotsync {

// A WHERE condition with its bound values; values never enter the text.
struct Condition {
  std::string text;
  std::vector<SqlParam> params;
};
// Live rows: "deleted" is 0 or NULL (parenthesised, so it combines safely).
Condition valid();
// Rows whose "uuid" is the UUID's canonical text.
Condition byUUID(const UUID& uuid);
// The conditions joined with AND.
Condition And(const Condition& a, const Condition& b);

// Where the pulls write their records. Abstract so that pull tests can
// record the upserts without a database.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Insert when no live row has the record's UUID, else update every row
  // with that UUID from the record's non-zero fields. May change the record
  // (its ID, a fresh UUID, its time stamps).
  virtual Error UpSertOneCronTask(CronTask& task) = 0;
  virtual Error UpSertOneWorkMap(WorkMap& map) = 0;

  // Upserts each record in order, as the calls above would one by one.
  // Returns the result of each record handled: a failure that is not the
  // record's own (ErrorKind::kRecordRefused) ends the batch, and the records after it
  // are not written and get no result.
  virtual std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) {
    return OneByOne(tasks, [this](CronTask& t) { return UpSertOneCronTask(t); });
  }
  virtual std::vector<Error> UpSertWorkMaps(std::vector<WorkMap>& maps) {
    return OneByOne(maps, [this](WorkMap& m) { return UpSertOneWorkMap(m); });
  }

  // The upserts from BeginGroup to EndGroup form one transaction, begun by
  // the first of them: a reader sees all of their rows or none. An upsert
  // that fails for the record's own values undoes only itself.
  virtual void BeginGroup() {}
  // Ends the group. With "keep", commits what was written; an error then
  // means none of it is stored. Without, rolls it back.
  virtual Error EndGroup(bool keep) {
    (void)keep;
    return Error::Ok();
  }

 protected:
  template <typename T, typename Upsert>
  static std::vector<Error> OneByOne(std::vector<T>& records, Upsert upsert) {
    std::vector<Error> results;
    for (T& r : records) {
      results.push_back(upsert(r));
      if (results.back() && !results.back().Is(ErrorKind::kRecordRefused)) break;
    }
    return results;
  }
};

// The two tables in MySQL.
class Database final : public RecordStore {
 public:
  // "clock" and "pool" must outlive the Database.
  Database(Clock& clock, MysqlPool& pool) : clock_(clock), pool_(pool) {}

  // Live cron_task rows (deleted 0 or NULL) with that UUID.
  Result<int64_t> GetTaskByUUID(const UUID& uuid);

  Error UpSertOneCronTask(CronTask& task) override;
  Error UpSertOneWorkMap(WorkMap& map) override;
  // Fewer statements than one upsert at a time: the rows of the batch's
  // UUIDs are counted together, and consecutive inserts with the same
  // columns go in multi-row statements.
  std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) override;
  std::vector<Error> UpSertWorkMaps(std::vector<WorkMap>& maps) override;
  void BeginGroup() override { grouping_ = true; }
  Error EndGroup(bool keep) override;

 private:
  // Begins the group's transaction if a group wants one and has none yet.
  Error OpenGroup();
  // On the group's transaction, else on a pooled connection.
  Result<int64_t> QueryInt(const std::string& sql, const std::vector<SqlParam>& params);
  Result<ExecResult> Exec(const std::string& sql, const std::vector<SqlParam>& params);
  Result<MysqlPool::TextRows> QueryRows(const std::string& sql, const std::vector<SqlParam>& params);

  template <typename T>
  Error UpSert(T& record);
  template <typename T>
  Result<int64_t> Count(const Condition& where);
  template <typename T>
  Result<int64_t> CountLive(const UUID& uuid);
  template <typename T>
  Error Insert(T& record);
  template <typename T>
  Error Update(const T& record);
  // Live and all rows of a UUID.
  struct RowCounts {
    int64_t live = 0;
    int64_t all = 0;
  };
  template <typename T>
  Error CountAll(const std::vector<T>& records, std::map<std::string, RowCounts>* counts);
  template <typename T>
  Error InsertRows(std::span<T> records);
  template <typename T>
  std::vector<Error> UpSertAll(std::vector<T>& records);

  Clock& clock_;
  MysqlPool& pool_;
  bool grouping_ = false;
  std::unique_ptr<MysqlPool::Transaction> group_;  // begun by the group's first statement
};

// The insert hook: a nil UUID becomes a fresh version-4 UUID.
template <typename T>
void BeforeCreate(T& record) {
  if (record.UUID.IsNil()) record.UUID = UUID::NewV4();
}

// Opens the database (always MySQL). While "wait" is set, retries every 3
// seconds until the server answers. On success the process-wide database is
// set.
Error Setup(bool wait, const DbSettings& settings, Clock& clock = SystemClock::Get());

// The process-wide database; null before Setup succeeded.
Database* ProcessDatabase();

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_STORE_H_
