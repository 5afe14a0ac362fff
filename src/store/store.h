#ifndef ROBOT_SYNC_STORE_STORE_H_
#define ROBOT_SYNC_STORE_STORE_H_

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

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
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Insert when no live row has the record's UUID, else update every row
  // with that UUID from the record's non-zero fields. May change the record
  // (its ID, a fresh UUID, its time stamps).
  virtual Error UpSertOneCronTask(CronTask& task) = 0;
  virtual Error UpSertOneWorkMap(WorkMap& map) = 0;

  // Upserts each record in order, as the calls above would one by one.
  // Returns the result of each record handled: a failure that is not the
  // record's own (ErrorKind::kRecordRefused) ends the batch, and the records
  // after it are not written and get no result.
  virtual std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) {
    return OneByOne(tasks, [this](CronTask& t) { return UpSertOneCronTask(t); });
  }
  virtual std::vector<Error> UpSertWorkMaps(std::vector<WorkMap>& maps) {
    return OneByOne(maps, [this](WorkMap& m) { return UpSertOneWorkMap(m); });
  }

 protected:
  template <typename T, typename UpSertOne>
  static std::vector<Error> OneByOne(std::vector<T>& records, UpSertOne upsert_one) {
    std::vector<Error> results;
    for (T& r : records) {
      results.push_back(upsert_one(r));
      if (results.back() && !results.back().Is(ErrorKind::kRecordRefused)) break;
    }
    return results;
  }
};

// Upserts in one transaction: a reader sees all of their rows or none. An
// upsert that fails for the record's own values undoes only itself. One
// that fails with ErrorKind::kRolledBack (a deadlock, a lock wait that timed
// out) means the database undid the group: Commit then fails with it.
// Destroyed uncommitted, the group is rolled back. Used by one thread at a
// time.
class RecordGroup : public RecordWriter {
 public:
  // Makes the group's rows durable and ends it. An error: none of them is
  // stored.
  virtual Error Commit() = 0;
};

// The rows that a UUID has in a table.
struct MapRowCounts {
  int64_t all = 0;
  int64_t live = 0;  // "deleted" 0 or NULL
};

// The store: each upsert in a transaction of its own, or a group of them in
// one.
class RecordStore : public RecordWriter {
 public:
  // Begins a group; it holds a connection of its own until it ends.
  virtual Result<std::unique_ptr<RecordGroup>> BeginGroup() = 0;
  // The work_map rows with "uuid", for the pruning of deleted maps.
  virtual Result<MapRowCounts> CountWorkMapRows(const UUID& uuid) = 0;
};

// Rows the database wrote (inserted, or changed by an update), by table.
// Thread-safe.
class RowTally {
 public:
  template <typename T>
  void Add(int64_t n) {
    (std::is_same_v<T, WorkMap> ? work_map_ : cron_task_) += n;
  }
  void AddAll(const RowTally& other) {
    cron_task_ += other.cron_task_.load();
    work_map_ += other.work_map_.load();
  }
  int64_t cron_task() const { return cron_task_.load(); }
  int64_t work_map() const { return work_map_.load(); }

 private:
  std::atomic<int64_t> cron_task_{0};
  std::atomic<int64_t> work_map_{0};
};

// The two tables in MySQL. It keeps no state but its tally: every call takes
// a connection from the pool for its own time, so calls from several
// threads are safe. A group is used by one thread at a time.
class Database final : public RecordStore {
 public:
  // "clock" and "pool" must outlive the Database and its groups.
  Database(Clock& clock, MysqlPool& pool) : clock_(clock), pool_(pool) {}

  // The number of live cron_task rows (deleted 0 or NULL) with that UUID;
  // for tests and checks, the pulls never read rows.
  Result<int64_t> CountLiveCronTasks(const UUID& uuid);

  Error UpSertOneCronTask(CronTask& task) override;
  Error UpSertOneWorkMap(WorkMap& map) override;
  // Fewer statements than one upsert at a time: the rows of the batch's
  // UUIDs are counted together, and consecutive inserts with the same
  // columns go in multi-row statements.
  std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) override;
  std::vector<Error> UpSertWorkMaps(std::vector<WorkMap>& maps) override;
  Result<std::unique_ptr<RecordGroup>> BeginGroup() override;
  Result<MapRowCounts> CountWorkMapRows(const UUID& uuid) override;

  // The rows written so far, a group's once it is committed. An update
  // whose values equal the row's writes nothing.
  const RowTally& rows_written() const { return rows_written_; }

 private:
  Clock& clock_;
  MysqlPool& pool_;
  RowTally rows_written_;
};

// The insert hook: a nil UUID becomes a fresh version-4 UUID.
template <typename T>
void BeforeCreate(T& record) {
  if (record.UUID.IsNil()) record.UUID = UUID::NewV4();
}

// Whether Setup waits for a database that does not answer yet.
enum class DbWait {
  kUntilReady,  // retry every 3 seconds, for as long as it takes
  kNo,          // return the first error
};

// Opens the database's connection pool (always MySQL), waiting as told.
Result<std::unique_ptr<MysqlPool>> Setup(DbWait wait, const DbSettings& settings,
                                         Clock& clock);

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_STORE_H_
