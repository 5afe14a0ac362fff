#include "store/store.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "common/file_util.h"
#include "log/log.h"

namespace robotsync {
namespace {

constexpr std::chrono::seconds kSetupRetry{3};
// The most UUIDs counted by one statement: a listing's whole group of 500
// in one. A statement has a power of two of places, the fewest that hold
// its UUIDs (unused places repeat one of them, under a place that is
// ignored), so each table has few statement texts to prepare.
constexpr size_t kCountChunk = 512;
constexpr size_t kFewestCountPlaces = 8;
// The most rows of one insert or update statement. Runs are cut to powers
// of two, for the same reason, except that a run of the most rows is one
// statement: an update of a listing's whole group of 500 goes in one, an
// insert of it in four of 125. An insert names 13 values a row, and
// Connector/C keeps every place of a prepared statement for as long as
// the connection holds it: one of 500 rows costs about 2.5 MiB more
// memory than one of 125, which writes the group nearly as fast.
constexpr size_t kInsertRunRows = 125;
constexpr size_t kUpdateRunRows = 500;

std::string Quoted(const char* name) { return std::string("`") + name + "`"; }

// A count as the server writes it: a whole number, nothing else.
bool ParseCount(std::string_view text, int64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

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

}  // namespace

Condition valid() { return {"(`deleted` = ? OR `deleted` is NULL)", {int64_t{0}}}; }

Condition byUUID(const UUID& uuid) { return {"`uuid` = ?", {uuid.String()}}; }

Condition And(const Condition& a, const Condition& b) {
  Condition c{a.text + " AND " + b.text, a.params};
  c.params.insert(c.params.end(), b.params.begin(), b.params.end());
  return c;
}

namespace {

// A UUID's rows: live ones, and all of them.
struct RowCounts {
  int64_t live = 0;
  int64_t all = 0;
};

// The upsert rule: a record updates the rows of its UUID when one of them
// is live; a deleted record also updates rows that are all soft-deleted
// already, rather than add one more deleted copy at every sync. Otherwise
// it is inserted.
template <typename T>
bool UpdatesRows(const T& record, const RowCounts& rows) {
  return rows.live > 0 || (record.Deleted != 0 && rows.all > 0);
}

// The results of a batch so far, and the row counts of its UUIDs as the
// batch's own writes change them.
template <typename T>
class Batch {
 public:
  std::map<std::string, RowCounts>& counts() { return counts_; }
  std::vector<Error>& results() { return results_; }
  bool Updates(const T& record) { return UpdatesRows(record, counts_[record.UUID.String()]); }

  // Notes the result of writing "record"; true when it ends the batch.
  bool Done(const T& record, Error err, bool inserted) {
    if (err.ok()) Wrote(record, inserted);
    const bool stop = err && !err.Is(ErrorKind::kRecordRefused);
    results_.push_back(std::move(err));
    return stop;
  }

 private:
  void Wrote(const T& record, bool inserted) {
    RowCounts& c = counts_[record.UUID.String()];
    if (inserted) {
      ++c.all;
      if (record.Deleted == 0) ++c.live;
    } else if (record.Deleted != 0) {
      c.live = 0;
    }
  }

  std::map<std::string, RowCounts> counts_;
  std::vector<Error> results_;
};

// The upsert rules on one table, through "sql": the pool, or the
// transaction of a group.
class TableWriter {
 public:
  TableWriter(Clock& clock, SqlRunner& sql, RowTally& tally)
      : clock_(clock), sql_(sql), tally_(tally) {}

  template <typename T>
  Error UpSert(T& record);
  template <typename T>
  std::vector<Error> UpSertAll(std::vector<T>& records);
  template <typename T>
  Result<int64_t> CountLive(const UUID& uuid);

 private:
  template <typename T>
  Result<int64_t> Count(const Condition& where);
  // The counts the upsert rule needs for "record": "all" only when the rule
  // reads it (a deleted record without live rows), else as many as "live".
  template <typename T>
  Result<RowCounts> CountRows(const T& record);
  template <typename T>
  Error Insert(T& record);
  template <typename T>
  Error Update(const T& record);
  // Updates "run" in one statement. Its records name distinct UUIDs and
  // leave the same columns alone.
  template <typename T>
  Error UpdateRows(std::span<const T> run);
  // Updates "run" in one statement; when one is refused, record by record,
  // so that only the one at fault is skipped. False when the batch ends.
  template <typename T>
  bool UpdateAll(std::span<T> run, Batch<T>& batch);
  template <typename T>
  Error CountAll(const std::vector<T>& records, std::map<std::string, RowCounts>* counts);
  template <typename T>
  Error InsertRows(std::span<T> records);
  // Inserts "run" in one statement; a refused one is retried record by
  // record, so that only the one at fault is skipped. False when the batch
  // ends.
  template <typename T>
  bool InsertAll(std::span<T> run, Batch<T>& batch);

  Clock& clock_;
  SqlRunner& sql_;
  RowTally& tally_;  // the rows this writer's statements changed
};

// One transaction of the database.
class DatabaseGroup final : public RecordGroup {
 public:
  // "committed" (the database's tally) gets the group's rows once they are
  // committed.
  DatabaseGroup(Clock& clock, std::unique_ptr<MysqlPool::Transaction> transaction,
                RowTally& committed)
      : transaction_(std::move(transaction)),
        committed_(committed),
        writer_(clock, *transaction_, rows_) {}

  Error UpSertOneCronTask(CronTask& task) override { return writer_.UpSert(task); }
  Error UpSertOneWorkMap(WorkMap& map) override { return writer_.UpSert(map); }
  std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) override {
    return writer_.UpSertAll(tasks);
  }
  std::vector<Error> UpSertWorkMaps(std::vector<WorkMap>& maps) override {
    return writer_.UpSertAll(maps);
  }
  Error Commit() override {
    Error err = transaction_->Commit();
    if (err.ok()) committed_.AddAll(rows_);
    return err;
  }

 private:
  const std::unique_ptr<MysqlPool::Transaction> transaction_;  // rolls back when destroyed
  RowTally& committed_;
  RowTally rows_;  // written in the group, not committed yet
  TableWriter writer_;
};

}  // namespace

template <typename T>
Result<int64_t> TableWriter::Count(const Condition& where) {
  return sql_.QueryInt("SELECT count(*) FROM " + Quoted(T::TableName()) + " WHERE " + where.text,
                       where.params);
}

template <typename T>
Result<int64_t> TableWriter::CountLive(const UUID& uuid) {
  return Count<T>(And(valid(), byUUID(uuid)));
}

Result<int64_t> Database::CountLiveCronTasks(const UUID& uuid) {
  return TableWriter(clock_, pool_, rows_written_).CountLive<CronTask>(uuid);
}

Result<MapRowCounts> Database::CountWorkMapRows(const UUID& uuid) {
  const Condition live = valid();
  const Condition where = byUUID(uuid);
  std::vector<SqlParam> params = live.params;
  params.insert(params.end(), where.params.begin(), where.params.end());
  Result<TextRows> rows = pool_.QueryRows("SELECT count(*), count(CASE WHEN " + live.text +
                                              " THEN 1 END) FROM " +
                                              Quoted(WorkMap::TableName()) + " WHERE " + where.text,
                                          params);
  if (!rows.ok()) return {{}, rows.error};
  if (rows.value.size() != 1 || rows.value[0].size() != 2) {
    return {{}, Error("counting the rows of a work map gave no single row of two counts")};
  }
  MapRowCounts counts;
  if (!ParseCount(rows.value[0][0], &counts.all) || !ParseCount(rows.value[0][1], &counts.live)) {
    return {{}, Error(log::Sprintf("counting the rows of a work map gave %q and %q, not counts",
                                   rows.value[0][0], rows.value[0][1]))};
  }
  return {counts, Error::Ok()};
}

// The columns a write of "record" leaves alone: on an update its zero
// values, on an insert those of them written only when set.
template <typename T>
uint64_t LeftAlone(const T& record, bool update) {
  uint64_t left = 0;
  const auto fields = Fields(static_cast<const T*>(nullptr));
  for (size_t i = 0; i < fields.size(); ++i) {
    if ((update || fields[i].insert_only_when_set) && IsZero(record, fields[i])) {
      left |= uint64_t{1} << i;
    }
  }
  return left;
}

// How many records from "first" one statement writes: records that follow
// one another, all inserts or all updates, leave the same columns alone
// and name no UUID twice (a second one must see the first's row).
template <typename T>
size_t RunLength(std::vector<T>& records, size_t first, Batch<T>& batch) {
  const bool update = batch.Updates(records[first]);
  const uint64_t left = LeftAlone(records[first], update);
  const size_t most = update ? kUpdateRunRows : kInsertRunRows;
  std::set<std::string> uuids = {records[first].UUID.String()};
  size_t end = first + 1;
  while (end < records.size() && end - first < most && batch.Updates(records[end]) == update &&
         LeftAlone(records[end], update) == left &&
         uuids.insert(records[end].UUID.String()).second) {
    ++end;
  }
  if (end - first == most) return most;
  size_t rows = 1;
  while (rows * 2 <= end - first) rows *= 2;
  return rows;
}

template <typename T>
Error TableWriter::Insert(T& record) {
  return InsertRows(std::span<T>(&record, 1));
}

// One statement for all of "records", which leave out the same columns.
template <typename T>
Error TableWriter::InsertRows(std::span<T> records) {
  const int64_t now = clock_.NowUnix();
  for (T& record : records) {
    BeforeCreate(record);
    if (record.CreatedOn == 0) record.CreatedOn = now;
    if (record.ModifiedOn == 0) record.ModifiedOn = now;
  }
  const uint64_t omitted = LeftAlone(records.front(), false);
  const auto fields = Fields(static_cast<const T*>(nullptr));
  std::string columns;
  std::string marks;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (omitted & (uint64_t{1} << i)) continue;
    if (!columns.empty()) {
      columns += ",";
      marks += ",";
    }
    columns += Quoted(fields[i].column);
    marks += "?";
  }
  std::string values;
  std::vector<SqlParam> params;
  for (const T& record : records) {
    values += (values.empty() ? "(" : ",(") + marks + ")";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(omitted & (uint64_t{1} << i))) params.push_back(Param(record, fields[i]));
    }
  }
  const std::string sql =
      "INSERT INTO " + Quoted(T::TableName()) + " (" + columns + ") VALUES " + values;
  Result<ExecResult> r = sql_.Exec(sql, params);
  if (!r.ok()) return r.error;
  tally_.Add<T>(static_cast<int64_t>(r.value.affected_rows));
  // The rows of one insert get consecutive ids from the first.
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].ID = static_cast<int32_t>(r.value.insert_id + i);
  }
  return Error::Ok();
}

template <typename T>
Error TableWriter::CountAll(const std::vector<T>& records, std::map<std::string, RowCounts>* counts) {
  std::vector<std::string> uuids;
  for (const T& r : records) {
    std::string uuid = r.UUID.String();
    if (counts->emplace(uuid, RowCounts{}).second) uuids.push_back(std::move(uuid));
  }
  // One statement per chunk: a derived table of each UUID with its place in
  // the chunk, joined to the table on the UUID (compared as "`uuid` = ?"
  // compares, in the column's collation), so that the server looks each
  // one up in the index once. Each place's sum of the live condition and
  // its row count are that UUID's two counts; a UUID without rows has no
  // group.
  static const std::map<size_t, std::string> sqls = [] {
    std::map<size_t, std::string> out;
    for (size_t places = kFewestCountPlaces; places <= kCountChunk; places *= 2) {
      std::string values = "SELECT ? AS `k`, ? AS `u`";
      for (size_t i = 1; i < places; ++i) values += " UNION ALL SELECT ?, ?";
      out[places] = "SELECT v.`k`, SUM(" + valid().text + "), count(*) FROM (" + values +
                    ") AS v JOIN " + Quoted(T::TableName()) +
                    " AS t ON t.`uuid` = v.`u` GROUP BY v.`k`";
    }
    return out;
  }();
  static const std::vector<SqlParam> live_params = valid().params;
  for (size_t at = 0; at < uuids.size(); at += kCountChunk) {
    const size_t in_chunk = std::min(kCountChunk, uuids.size() - at);
    size_t places = kFewestCountPlaces;
    while (places < in_chunk) places *= 2;
    const std::string& sql = sqls.at(places);
    // The live condition's values come first, as in the text. Places past
    // the last UUID repeat the chunk's first under place 0, whose groups
    // are ignored.
    std::vector<SqlParam> params = live_params;
    params.reserve(live_params.size() + 2 * places);
    for (size_t i = 0; i < places; ++i) {
      const bool used = i < in_chunk;
      params.emplace_back(static_cast<int64_t>(used ? i + 1 : 0));
      params.emplace_back(uuids[at + (used ? i : 0)]);
    }
    Result<TextRows> rows = sql_.QueryRows(sql, params);
    if (!rows.ok()) return rows.error;
    for (const std::vector<std::string>& row : rows.value) {
      if (row.size() != 3) return Error("the row count returned no counts");
      int64_t place = 0;
      RowCounts read;
      if (!ParseCount(row[0], &place) || !ParseCount(row[1], &read.live) ||
          !ParseCount(row[2], &read.all)) {
        return Error("the row count returned values that are not counts");
      }
      if (place < 1 || static_cast<size_t>(place) > in_chunk) continue;
      (*counts)[uuids[at + place - 1]] = read;
    }
  }
  return Error::Ok();
}

template <typename T>
std::vector<Error> TableWriter::UpSertAll(std::vector<T>& records) {
  if (records.size() == 1) return {UpSert(records.front())};
  Batch<T> batch;
  if (records.empty()) return batch.results();
  if (Error err = CountAll(records, &batch.counts())) return {std::move(err)};
  for (size_t i = 0; i < records.size();) {
    const bool update = batch.Updates(records[i]);
    const size_t rows = RunLength(records, i, batch);
    const std::span<T> run(records.data() + i, rows);
    if (!(update ? UpdateAll(run, batch) : InsertAll(run, batch))) break;
    i += rows;
  }
  return std::move(batch.results());
}

// Writes "run" with "together", one statement that changes nothing when
// it fails; when a record is refused, each record again with "alone".
template <typename T, typename Together, typename Alone>
bool WriteRun(std::span<T> run, Batch<T>& batch, bool inserts, Together together, Alone alone) {
  Error err = together();
  if (err.Is(ErrorKind::kRecordRefused)) {
    if (run.size() == 1) {
      (void)batch.Done(run.front(), std::move(err), inserts);  // skipped alone
      return true;
    }
    for (T& one : run) {
      if (batch.Done(one, alone(one), inserts)) return false;
    }
    return true;
  }
  if (err) {
    batch.results().push_back(std::move(err));
    return false;
  }
  for (T& one : run) (void)batch.Done(one, Error::Ok(), inserts);
  return true;
}

template <typename T>
bool TableWriter::InsertAll(std::span<T> run, Batch<T>& batch) {
  return WriteRun(
      run, batch, true, [&] { return InsertRows(run); }, [&](T& one) { return Insert(one); });
}

// The columns an update of "record" writes: its non-zero fields but
// modified_on, which is the service's own.
template <typename T>
std::vector<const FieldDef<T>*> UpdatedFields(const T& record) {
  std::vector<const FieldDef<T>*> out;
  for (const FieldDef<T>& f : Fields(static_cast<const T*>(nullptr))) {
    if (std::string_view(f.column) == "modified_on" || IsZero(record, f)) continue;
    out.push_back(&f);
  }
  return out;
}

// "a <=> b" as the update compares a column with its new value: texts byte
// for byte (the column's collation would take "Mop" for "mop"), numbers as
// numbers.
template <typename T>
std::string Same(const FieldDef<T>& f, const std::string& a, const std::string& b) {
  const bool text = std::holds_alternative<std::string T::*>(f.ref) ||
                    std::holds_alternative<UUID T::*>(f.ref);
  if (!text) return a + " <=> " + b;
  return "CAST(" + a + " AS BINARY) <=> CAST(" + b + " AS BINARY)";
}

// A row is written only when one of its columns changes: a record the
// cloud sends again unchanged (every resync) leaves its row, and its
// modified_on, as they are.
template <typename T>
Error TableWriter::Update(const T& record) {
  const auto fields = UpdatedFields(record);
  std::string sets = "`modified_on`=?";
  std::vector<SqlParam> params = {clock_.NowUnix()};
  std::string unchanged;
  std::vector<SqlParam> unchanged_params;
  for (const FieldDef<T>* f : fields) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "," + std::string.
    sets += ',';
    sets += Quoted(f->column);
    sets += "=?";
    params.push_back(Param(record, *f));
    unchanged += unchanged.empty() ? "" : " AND ";
    unchanged += Same(*f, Quoted(f->column), "?");
    unchanged_params.push_back(Param(record, *f));
  }
  Condition where = byUUID(record.UUID);
  if (!unchanged.empty()) {
    where = And(where, Condition{"NOT (" + unchanged + ")", std::move(unchanged_params)});
  }
  params.insert(params.end(), where.params.begin(), where.params.end());
  const std::string sql =
      "UPDATE " + Quoted(T::TableName()) + " SET " + sets + " WHERE " + where.text;
  Result<ExecResult> r = sql_.Exec(sql, params);
  if (r.ok()) tally_.Add<T>(static_cast<int64_t>(r.value.affected_rows));
  return r.error;
}

// What Update does for each record of "run", in one statement: the table
// joined, on the UUID (compared as "`uuid` = ?" compares), to a derived
// table of the run's new values, so that the server finds each row once.
template <typename T>
Error TableWriter::UpdateRows(std::span<const T> run) {
  const auto fields = UpdatedFields(run.front());
  std::string values;
  std::vector<SqlParam> params;
  for (const T& record : run) {
    values += values.empty() ? "SELECT ? AS `k`" : " UNION ALL SELECT ?";
    params.push_back(record.UUID.String());
    for (const FieldDef<T>* f : fields) {
      values += ",?";
      if (&record == &run.front()) {
        values += " AS ";
        values += Quoted(f->column);
      }
      params.push_back(Param(record, *f));
    }
  }
  std::string sets = "t.`modified_on`=?";
  params.push_back(clock_.NowUnix());
  std::string unchanged;
  for (const FieldDef<T>* f : fields) {
    const std::string column = Quoted(f->column);
    sets += ",t.";
    sets += column;
    sets += "=v.";
    sets += column;
    unchanged += unchanged.empty() ? "" : " AND ";
    unchanged += Same(*f, "t." + column, "v." + column);
  }
  std::string sql = "UPDATE " + Quoted(T::TableName()) + " AS t JOIN (" + values +
                    ") AS v ON t.`uuid` = v.`k` SET " + sets;
  if (!unchanged.empty()) sql += " WHERE NOT (" + unchanged + ")";
  Result<ExecResult> r = sql_.Exec(sql, params);
  if (r.ok()) tally_.Add<T>(static_cast<int64_t>(r.value.affected_rows));
  return r.error;
}

template <typename T>
bool TableWriter::UpdateAll(std::span<T> run, Batch<T>& batch) {
  return WriteRun(
      run, batch, false,
      [&] {
        return run.size() == 1 ? Update(run.front())
                               : UpdateRows(std::span<const T>(run.data(), run.size()));
      },
      [&](T& one) { return Update(one); });
}

template <typename T>
Result<RowCounts> TableWriter::CountRows(const T& record) {
  Result<int64_t> live = CountLive<T>(record.UUID);
  if (!live.ok()) return {{}, live.error};
  RowCounts rows{live.value, live.value};
  if (record.Deleted != 0 && rows.live == 0) {
    Result<int64_t> all = Count<T>(byUUID(record.UUID));
    if (!all.ok()) return {{}, all.error};
    rows.all = all.value;
  }
  return {rows, Error::Ok()};
}

template <typename T>
Error TableWriter::UpSert(T& record) {
  Result<RowCounts> rows = CountRows(record);
  if (!rows.ok()) return rows.error;
  return UpdatesRows(record, rows.value) ? Update(record) : Insert(record);
}

Error Database::UpSertOneCronTask(CronTask& task) { return TableWriter(clock_, pool_, rows_written_).UpSert(task); }
Error Database::UpSertOneWorkMap(WorkMap& map) { return TableWriter(clock_, pool_, rows_written_).UpSert(map); }
std::vector<Error> Database::UpSertCronTasks(std::vector<CronTask>& tasks) {
  return TableWriter(clock_, pool_, rows_written_).UpSertAll(tasks);
}
std::vector<Error> Database::UpSertWorkMaps(std::vector<WorkMap>& maps) {
  return TableWriter(clock_, pool_, rows_written_).UpSertAll(maps);
}

Result<std::unique_ptr<RecordGroup>> Database::BeginGroup() {
  Result<std::unique_ptr<MysqlPool::Transaction>> t = pool_.Begin();
  if (!t.ok()) return {nullptr, t.error};
  return {std::make_unique<DatabaseGroup>(clock_, std::move(t.value), rows_written_), Error::Ok()};
}

Result<std::unique_ptr<MysqlPool>> Setup(DbWait wait, const DbSettings& settings, Clock& clock) {
  for (int attempt = 0;;) {
    auto pool = std::make_unique<MysqlPool>(settings, 10, 20);
    Error err = pool->Ping();
    if (err.ok()) return {std::move(pool), Error::Ok()};
    const std::string line = log::Sprintf("failed to initialize database, got error %v\n", err);
    WriteToStdout(line);
    log::Errorf("models.Setup err: %v", err);
    if (wait == DbWait::kNo) return {nullptr, err};
    ++attempt;
    log::Infof("Waiting for db ready..., try count: %d", attempt);
    clock.SleepFor(kSetupRetry);
  }
}

}  // namespace robotsync
