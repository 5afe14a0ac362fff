// The store against a real MariaDB server (started by scripts/test).

#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "eventually.h"
#include "log/test_log_support.h"
#include "test_db.h"

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using testing::Row;

// FullTask carries this UUID, so a test that wants several rows must give the other records their
// own; otherwise the second upsert finds the first one's row and updates it.
const UUID kA = UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value;
// The manual clock starts here and moves only by Advance, so an expected modified_on can be
// computed exactly, for example kNow + 100 after an advance of 100 seconds.
const WallTime kNow = WallTime(std::chrono::seconds(1797422400));

// Gives a test its own scratch database and a store on it that reads a manual clock. The store
// writes through pool_ while the assertions read through db_, a separate session, so they see what
// was committed and not what the store reports.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : pool_(DbSettings{db_.server().user, db_.server().password, db_.server().host, db_.name()}),
        store_(clock_, pool_) {}

  // Ordering by id makes index 0 the row inserted first, which the tests rely on when they index
  // the result. The table name goes into the SQL as it is, so pass only plain names. SELECT *
  // means that whole-row comparisons also cover columns added later.
  std::vector<Row> Rows(const std::string& table) {
    return db_.Query("SELECT * FROM `" + table + "` ORDER BY id");
  }

  // The order of these members matters: pool_ is built from the settings of db_, and store_ takes
  // clock_ and pool_. Destruction runs in reverse, so the store and the pool are gone before the
  // database they use.
  testing::ScratchDatabase db_;
  MysqlPool pool_;
  ManualClock clock_{kNow};
  Database store_;
};

// The numbers differ from field to field, so two columns swapped in a statement show up in a row
// comparison. ModifiedOn is 0 although the stored row must have a time: the store sets it from its
// clock. ID is left alone because an insert fills it in.
CronTask FullTask() {
  CronTask t;
  t.CreatedOn = 1000;
  t.ModifiedOn = 0;
  t.DeletedOn = 3;
  t.Deleted = 0;
  t.UUID = kA;
  t.Type = 4;
  t.Name = "clean lobby";
  t.UserID = 42;
  t.RobotID = "robot-1";
  t.Desc = R"({"zones":[1,2]})";
  t.CronTime = 5;
  t.CronInterval = 6;
  t.IsActive = 1;
  return t;
}

TEST_F(StoreTest, InsertWritesEveryColumn) {
  CronTask t = FullTask();
  ASSERT_TRUE(store_.UpSertOneCronTask(t).ok());
  // The insert writes the new row's id back into the record; the expected row below is built with
  // it.
  EXPECT_GT(t.ID, 0);
  // created_on keeps the record's 1000, while modified_on comes from the clock. The comparison is
  // of the whole row, so a column added to the table fails here until it is listed.
  const Row want = {{"id", std::to_string(t.ID)},
                    {"created_on", "1000"},
                    {"modified_on", std::to_string(UnixSeconds(kNow))},
                    {"deleted_on", "3"},
                    {"deleted", "0"},
                    {"uuid", kA.String()},
                    {"task_type", "4"},
                    {"name", "clean lobby"},
                    {"user_id", "42"},
                    {"robot_id", "robot-1"},
                    {"desc", R"({"zones":[1,2]})"},
                    {"cron_time", "5"},
                    {"cron_interval", "6"},
                    {"is_active", "1"}};
  // Comparing the whole vector also proves that there is exactly one row.
  EXPECT_EQ(Rows("cron_task"), std::vector<Row>{want});
  EXPECT_EQ(store_.CountLiveCronTasks(kA).value, 1);
}

// The record leaves its times and its three JSON documents unset. The insert must fill both times
// from the clock and store "[]" for zones and edit_layouts and "{}" for segmentation.
TEST_F(StoreTest, WorkMapInsertWritesEveryColumnAndJsonDefaults) {
  WorkMap m;
  m.UUID = kA;
  m.RobotID = "robot-1";
  m.Name = "lobby";
  m.Building = "b";
  m.Floor = "f";
  m.UserID = "u";
  m.OriginalAddr = "o.pgm";
  m.PBStreamAddr = "p.pbstream";
  m.InuseAddr = "i.pgm";
  m.Thumbnail = "t.pgm";
  m.ImportPkg = "pkg";
  m.Resolution = 0.05;
  m.Origin = "[0,0,0]";
  m.OccupiedThresh = 0.65;
  m.FreeThresh = 0.196;
  m.Rotation = 1.5;
  m.PreMapID = "pre";
  ASSERT_TRUE(store_.UpSertOneWorkMap(m).ok());
  const Row want = {{"id", std::to_string(m.ID)},
                    {"created_on", std::to_string(UnixSeconds(kNow))},
                    {"modified_on", std::to_string(UnixSeconds(kNow))},
                    {"deleted_on", "0"},
                    {"deleted", "0"},
                    {"uuid", kA.String()},
                    {"robot_id", "robot-1"},
                    {"name", "lobby"},
                    {"building", "b"},
                    {"floor", "f"},
                    {"user_id", "u"},
                    {"zones", "[]"},
                    {"original_addr", "o.pgm"},
                    {"pbstream_addr", "p.pbstream"},
                    {"inuse_addr", "i.pgm"},
                    {"thumbnail", "t.pgm"},
                    {"import_pkg", "pkg"},
                    {"resolution", "0.05"},
                    {"origin", "[0,0,0]"},
                    {"occupied_thresh", "0.65"},
                    {"free_thresh", "0.196"},
                    {"rotation", "1.5"},
                    {"edit_layouts", "[]"},
                    {"segmentation", "{}"},
                    {"pre_map_id", "pre"}};
  EXPECT_EQ(Rows("work_map"), std::vector<Row>{want});

  // An update with empty documents leaves the stored ones alone.
  m.ID = 0;
  // With the ID back at 0, only the UUID ties the record to its row. Zones is emptied here so that
  // the update carries an empty document whatever the first upsert left in m.
  m.Zones = "";
  m.Name = "lobby 2";
  ASSERT_TRUE(store_.UpSertOneWorkMap(m).ok());
  const auto rows = Rows("work_map");
  // One row means that the second upsert found the first one's row. The check is fatal because the
  // lines below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), "lobby 2");
  EXPECT_EQ(rows[0].at("zones"), "[]");
  EXPECT_EQ(rows[0].at("segmentation"), "{}");
}

TEST_F(StoreTest, UpdateWritesNonZeroFieldsAndItsOwnModifiedOn) {
  CronTask t = FullTask();
  ASSERT_TRUE(store_.UpSertOneCronTask(t).ok());
  // Without this step the insert and the update would have the same modified_on, and the check for
  // kNow + 100 could not tell them apart.
  clock_.Advance(std::chrono::seconds(100));

  CronTask change;
  change.UUID = kA;
  // The caller's value must lose: the row ends with the clock's kNow + 100, not with 5.
  change.ModifiedOn = 5;
  change.Name = "new name";
  change.IsActive = 0;  // zero: keeps the stored 1
  ASSERT_TRUE(store_.UpSertOneCronTask(change).ok());
  const auto rows = Rows("cron_task");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), "new name");
  EXPECT_EQ(rows[0].at("is_active"), "1");
  EXPECT_EQ(rows[0].at("modified_on"), std::to_string(UnixSeconds(kNow) + 100));
  EXPECT_EQ(rows[0].at("created_on"), "1000");
  EXPECT_EQ(rows[0].at("desc"), R"({"zones":[1,2]})");
}

// A record sent again unchanged (every resync) writes nothing: its row,
// modified_on included, stays as it was, and the database changes no row
// (its count of changed rows is the store's tally). A change of letter
// case is a change.
TEST_F(StoreTest, AnUnchangedRecordWritesNoRow) {
  // Both ways of writing must keep the same rule. The table is emptied for each pass, but the
  // store's tally and the clock run on, so the checks compare with values read within the pass.
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "a batch" : "one at a time");
    db_.Exec("DELETE FROM cron_task");
    std::vector<CronTask> tasks = {FullTask(), FullTask(), FullTask()};
    tasks[1].UUID = UUID::NewV4();
    tasks[2].UUID = UUID::NewV4();
    // Takes the records by value, so that the ids the store fills in stay in the copy and the next
    // call sends the records as they were.
    auto upsert = [&](std::vector<CronTask> records) {
      if (batch) {
        for (const Error& err : store_.UpSertCronTasks(records)) ASSERT_TRUE(err.ok()) << err.text();
      } else {
        for (CronTask& t : records) ASSERT_TRUE(store_.UpSertOneCronTask(t).ok());
      }
    };
    upsert(tasks);
    const int64_t written = store_.rows_written().cron_task();
    const std::vector<Row> before = Rows("cron_task");
    // A row written again would now get a later modified_on, so the comparison with the rows read
    // before would notice it.
    clock_.Advance(std::chrono::seconds(100));
    for (CronTask& t : tasks) t.ID = 0;
    upsert(tasks);
    EXPECT_EQ(Rows("cron_task"), before) << "a row was written again";
    EXPECT_EQ(store_.rows_written().cron_task(), written);

    // Equal to the stored name under a collation that ignores case, so a comparison left to such a
    // collation would miss the change. All three records are sent again, but only this one may be
    // written, which raises the tally by exactly one.
    tasks[1].Name = "CLEAN LOBBY";
    upsert(tasks);
    const std::vector<Row> after = Rows("cron_task");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[1].at("name"), "CLEAN LOBBY");
    EXPECT_EQ(after[1].at("modified_on"), std::to_string(clock_.NowUnix()));
    EXPECT_EQ(store_.rows_written().cron_task(), written + 1);
    clock_.Advance(std::chrono::seconds(100));
  }
}

// An empty Desc reaches the column as it is, unlike the empty documents of a WorkMap, which an
// insert replaces with defaults. MariaDB's check on JSON columns then refuses the row.
TEST_F(StoreTest, EmptyDescIsRefusedByTheJsonColumn) {
  CronTask t = FullTask();
  t.Desc = "";
  Error err = store_.UpSertOneCronTask(t);
  EXPECT_THAT(err.text(), HasSubstr("CONSTRAINT"));
  EXPECT_TRUE(Rows("cron_task").empty());
}

// A group is one transaction: no reader sees its rows before the commit,
// and a record the server refuses undoes only its own statement.
TEST_F(StoreTest, AGroupIsCommittedWholeAndARefusedRecordCostsOnlyItself) {
  const UUID kB = UUID::NewV4(), kC = UUID::NewV4();
  CronTask a = FullTask(), b = FullTask(), c = FullTask();
  b.UUID = kB;
  b.Desc = "";  // refused by the JSON column
  c.UUID = kC;
  Result<std::unique_ptr<RecordGroup>> group = store_.BeginGroup();
  ASSERT_TRUE(group.ok()) << group.error.text();
  ASSERT_TRUE(group.value->UpSertOneCronTask(a).ok());
  EXPECT_THAT(group.value->UpSertOneCronTask(b).text(), HasSubstr(kRecordRefused));
  c.Name = "first";
  // Succeeds in the same transaction after b was refused, which shows that the refusal undid b's
  // statement and left the group usable.
  ASSERT_TRUE(group.value->UpSertOneCronTask(c).ok());
  c.Name = "second";  // the group sees its own rows: an update, not a second row
  ASSERT_TRUE(group.value->UpSertOneCronTask(c).ok());
  // Rows reads through the session of db_, which is not the group's, so it sees committed rows
  // only.
  EXPECT_TRUE(Rows("cron_task").empty()) << "uncommitted rows are visible";
  ASSERT_TRUE(group.value->Commit().ok());
  const std::vector<Row> rows = Rows("cron_task");
  // Three records went in and c was upserted twice, yet two rows remain: a's, and c's with its
  // second name.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("uuid"), kA.String());
  EXPECT_EQ(rows[1].at("uuid"), kC.String());
  EXPECT_EQ(rows[1].at("name"), "second");

  // A group ended without a commit is undone; upserts after it stand alone.
  CronTask d = FullTask();
  d.UUID = UUID::NewV4();
  group = store_.BeginGroup();
  ASSERT_TRUE(group.ok()) << group.error.text();
  ASSERT_TRUE(group.value->UpSertOneCronTask(d).ok());
  // Destroying the group without a Commit ends its transaction, so d is gone and the count stays
  // at 2.
  group.value.reset();
  EXPECT_EQ(Rows("cron_task").size(), 2u);
  ASSERT_TRUE(store_.UpSertOneCronTask(d).ok());
  EXPECT_EQ(Rows("cron_task").size(), 3u);
}

// A batch writes exactly what the same records upserted one at a time
// write: every rule of the upsert holds across the batch's own rows.
TEST_F(StoreTest, ABatchWritesWhatOneAtATimeWrites) {
  // A second database receives the same records one at a time and serves as the expected result.
  // Both stores share clock_, so the modified_on values can be compared too.
  testing::ScratchDatabase other;
  MysqlPool other_pool(DbSettings{other.server().user, other.server().password,
                                  other.server().host, other.name()});
  Database one_at_a_time(clock_, other_pool);
  const UUID live = UUID::NewV4(), deleted_only = UUID::NewV4(), twice = UUID::NewV4(),
             refused = UUID::NewV4();
  auto task = [](const UUID& uuid, const std::string& name, int64_t deleted = 0) {
    CronTask t = FullTask();
    t.UUID = uuid;
    t.Name = name;
    t.Deleted = deleted;
    return t;
  };
  // The same rows before: one live, one soft-deleted, one whose UUID another
  // writer stored in capitals (equal in the column's collation) and one
  // with an empty UUID.
  const UUID capitals = UUID::NewV4(), emptied = UUID::NewV4();
  for (auto [db, sql] : {std::pair<Database*, testing::ScratchDatabase*>{&store_, &db_},
                         {&one_at_a_time, &other}}) {
    CronTask a = task(live, "before"), b = task(deleted_only, "gone", 1),
             c = task(capitals, "capitals"), d = task(emptied, "emptied");
    ASSERT_TRUE(db->UpSertOneCronTask(a).ok());
    ASSERT_TRUE(db->UpSertOneCronTask(b).ok());
    ASSERT_TRUE(db->UpSertOneCronTask(c).ok());
    ASSERT_TRUE(db->UpSertOneCronTask(d).ok());
    sql->Exec("UPDATE cron_task SET uuid = UPPER(uuid) WHERE uuid = '" + capitals.String() + "'");
    // No record of the batch has this UUID, so the row must come through unchanged. A lookup that
    // stumbled over an empty uuid would show in the final comparison.
    sql->Exec("UPDATE cron_task SET uuid = '' WHERE uuid = '" + emptied.String() + "'");
  }
  // By index: 0 updates a live row, 1 updates a row already soft-deleted, 2 inserts a UUID that 3
  // then updates, 4 is refused, and 5 must find the row stored in capitals. Indexes 6 to 75 are
  // plain inserts, and 76 soft-deletes the row that 2 inserted.
  std::vector<CronTask> batch = {task(live, "updated"), task(deleted_only, "still gone", 1),
                                 task(twice, "first"), task(twice, "second"),
                                 task(refused, "refused"), task(capitals, "capitals updated")};
  batch[4].Desc = "";  // refused by the JSON column
  for (int i = 0; i < 70; ++i) batch.push_back(task(UUID::NewV4(), "new " + std::to_string(i)));
  batch.push_back(task(twice, "deleted at last", 1));
  // Taken before the call, because the store writes ids into the records of the batch.
  std::vector<CronTask> copy = batch;

  const std::vector<Error> results = store_.UpSertCronTasks(batch);
  ASSERT_EQ(results.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    CronTask t = copy[i];
    Error want = one_at_a_time.UpSertOneCronTask(t);
    EXPECT_EQ(results[i].ok(), want.ok()) << i << ": " << results[i].text();
    // Only whether an id was set is compared. The ids themselves need not agree between the two
    // databases, which is also why the column list below leaves id out.
    EXPECT_EQ(batch[i].ID > 0, t.ID > 0) << i << ": an insert's record holds its row id";
  }
  EXPECT_THAT(results[4].text(), HasSubstr(kRecordRefused));
  EXPECT_EQ(batch[5].ID, 0) << "the row in capitals is the record's: updated, not a new one";
  const std::string columns =
      "uuid, name, deleted, created_on, modified_on, deleted_on, task_type, user_id, robot_id, "
      "`desc`, cron_time, cron_interval, is_active";
  // Sorting by content instead of id keeps the comparison independent of the order in which the
  // two stores inserted their rows.
  const std::string order = " FROM cron_task ORDER BY uuid, deleted, name";
  EXPECT_EQ(db_.Query("SELECT " + columns + order), other.Query("SELECT " + columns + order));
  // Four rows before, the first "twice" and the 70 new ones.
  EXPECT_EQ(db_.Query("SELECT count(*) AS n FROM cron_task")[0].at("n"), "75");
}

// Updates of rows that exist go in groups; each record must still be
// written as on its own: its UUID matched in the column's collation, its
// zero values left alone, a refused one skipped alone, a UUID named twice
// seeing its first write, JSON and real columns converted alike.
TEST_F(StoreTest, ABatchOfUpdatesWritesWhatOneAtATimeWrites) {
  testing::ScratchDatabase other;
  MysqlPool other_pool(DbSettings{other.server().user, other.server().password,
                                  other.server().host, other.name()});
  Database one_at_a_time(clock_, other_pool);
  // The tasks and the maps share these UUIDs, so index i names the same record in both tables.
  std::vector<UUID> uuids;
  for (int i = 0; i < 40; ++i) uuids.push_back(UUID::NewV4());
  auto task = [&](int i, const std::string& name) {
    CronTask t = FullTask();
    t.UUID = uuids[static_cast<size_t>(i)];
    t.Name = name + std::to_string(i);
    // A different value in each record, so that a grouped update which gave one row another row's
    // value would be caught.
    t.CronTime = 100 + i;
    return t;
  };
  auto map = [&](int i, const std::string& name) {
    WorkMap m;
    m.UUID = uuids[static_cast<size_t>(i)];
    m.RobotID = "robot-1";
    m.Name = name + std::to_string(i);
    m.OriginalAddr = "o.pgm";
    m.PBStreamAddr = "p.pbstream";
    m.InuseAddr = "i.pgm";
    // Gives each map its own real number, 0.057 for i = 7, so a conversion that differs between
    // the grouped and the single statement shows in the comparison.
    m.Resolution = 0.05 + i / 1000.0;
    m.Origin = "[0,0,0]";
    m.OccupiedThresh = 0.65;
    m.FreeThresh = 0.196;
    m.Zones = "[" + std::to_string(i) + "]";
    return m;
  };
  for (auto [db, sql] : {std::pair<Database*, testing::ScratchDatabase*>{&store_, &db_},
                         {&one_at_a_time, &other}}) {
    for (int i = 0; i < 40; ++i) {
      CronTask t = task(i, "before ");
      WorkMap m = map(i, "before ");
      ASSERT_TRUE(db->UpSertOneCronTask(t).ok());
      ASSERT_TRUE(db->UpSertOneWorkMap(m).ok());
    }
    // Row 17 is put in capitals in both tables of both databases. Its update must still find it by
    // the column's collation, not by comparing bytes.
    for (const char* table : {"cron_task", "work_map"}) {
      sql->Exec(std::string("UPDATE ") + table + " SET uuid = UPPER(uuid) WHERE uuid = '" +
                uuids[17].String() + "'");
    }
  }
  // Moves the time on, so that the updated rows must show a new modified_on. Both stores read the
  // same clock and so expect the same value.
  clock_.Advance(std::chrono::seconds(5));

  std::vector<CronTask> tasks;
  std::vector<WorkMap> maps;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(task(i, "after "));
    maps.push_back(map(i, "after "));
  }
  // A refused record sends its whole statement back to one at a time, so
  // the other cases lie in runs without one.
  tasks[12].CronTime = 0;   // a zero value is left alone
  maps[12].Rotation = 2.5;  // a value the others leave alone
  tasks[20].Deleted = 1;    // deletes
  maps[20].Deleted = 1;
  tasks[37].Desc = "[1,";   // refused by the JSON check
  maps[37].Zones = "[1,";
  // Goes in right behind record 25, so the records from 26 on move up by one: the refused one,
  // edited above at 37, is checked below at 38. Any edit by index has to come before this line.
  tasks.insert(tasks.begin() + 26, task(25, "again "));  // the same UUID twice in a row
  maps.insert(maps.begin() + 26, map(25, "again "));
  // The copies are taken after all edits and before the upserts, so both stores start from
  // identical records.
  std::vector<CronTask> task_copies = tasks;
  std::vector<WorkMap> map_copies = maps;

  const std::vector<Error> task_results = store_.UpSertCronTasks(tasks);
  const std::vector<Error> map_results = store_.UpSertWorkMaps(maps);
  ASSERT_EQ(task_results.size(), tasks.size());
  ASSERT_EQ(map_results.size(), maps.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The single upserts run in the batch's order. For the UUID named twice this decides the
    // result: the "again" record comes second and must win.
    EXPECT_EQ(task_results[i].ok(), one_at_a_time.UpSertOneCronTask(task_copies[i]).ok())
        << "task " << i << ": " << task_results[i].text();
    EXPECT_EQ(map_results[i].ok(), one_at_a_time.UpSertOneWorkMap(map_copies[i]).ok())
        << "map " << i << ": " << map_results[i].text();
  }
  EXPECT_TRUE(task_results[38].Is(ErrorKind::kRecordRefused)) << task_results[38].text();
  EXPECT_TRUE(map_results[38].Is(ErrorKind::kRecordRefused)) << map_results[38].text();
  for (const char* table : {"cron_task", "work_map"}) {
    // Here id can be compared as well: both databases got the same 40 inserts in the same order,
    // and everything after that is an update or a refusal.
    const std::string all = std::string("SELECT * FROM ") + table + " ORDER BY id";
    EXPECT_EQ(db_.Query(all), other.Query(all)) << table;
    // 41 records went in, but the repeated UUID has one row, so the count stays at 40.
    EXPECT_EQ(db_.Query(std::string("SELECT count(*) AS n FROM ") + table)[0].at("n"), "40");
  }
}

// A listing's whole group of updates is one statement, and a batch with
// more UUIDs than one count holds is counted in chunks: each still writes
// what one record at a time writes.
TEST_F(StoreTest, LongBatchesWriteWhatOneAtATimeWrites) {
  struct Case {
    const char* name;
    int existing;  // rows stored before, the batch's first records
    int added;     // new records after them
  };
  // The first case consists of updates alone. The second has 600 UUIDs, half of them stored
  // already, so rows to update and rows to insert must be told apart correctly across the chunks.
  const Case cases[] = {
      {"500 updates", 500, 0},
      {"more UUIDs than one count holds", 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh databases for each case, so the row count at the end covers this case's records only.
    testing::ScratchDatabase mine, other;
    MysqlPool my_pool(DbSettings{mine.server().user, mine.server().password, mine.server().host,
                                 mine.name()});
    MysqlPool other_pool(DbSettings{other.server().user, other.server().password,
                                    other.server().host, other.name()});
    Database batched(clock_, my_pool), one_at_a_time(clock_, other_pool);
    std::vector<CronTask> batch;
    for (int i = 0; i < c.existing + c.added; ++i) {
      CronTask t = FullTask();
      t.UUID = UUID::NewV4();
      t.Name = "task " + std::to_string(i);
      batch.push_back(t);
    }
    for (Database* db : {&batched, &one_at_a_time}) {
      for (int i = 0; i < c.existing; ++i) {
        // Upserts a copy, so that no id gets into the batch before the call under test.
        CronTask t = batch[static_cast<size_t>(i)];
        ASSERT_TRUE(db->UpSertOneCronTask(t).ok());
      }
    }
    // Changes every record, the new ones included, so the count of names ending in ", edited" must
    // come to existing + added: 500 in the first case, 600 in the second.
    for (CronTask& t : batch) t.Name += ", edited";
    std::vector<CronTask> copies = batch;
    const std::vector<Error> results = batched.UpSertCronTasks(batch);
    // A failure that is not a record's own ends the batch early and leaves fewer results than
    // records. The last result then holds the cause, which is why it is printed.
    ASSERT_EQ(results.size(), batch.size()) << results.back().text();
    for (size_t i = 0; i < batch.size(); ++i) {
      ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].text();
      ASSERT_TRUE(one_at_a_time.UpSertOneCronTask(copies[i]).ok());
    }
    const std::string columns =
        "uuid, name, deleted, created_on, modified_on, deleted_on, task_type, user_id, robot_id, "
        "`desc`, cron_time, cron_interval, is_active";
    const std::string all = "SELECT " + columns + " FROM cron_task ORDER BY uuid";
    EXPECT_EQ(mine.Query(all), other.Query(all));
    EXPECT_EQ(mine.Query("SELECT count(*) AS n FROM cron_task WHERE name LIKE '%, edited'")[0].at("n"),
              std::to_string(c.existing + c.added));
  }
}

// A deadlock makes the server roll back the group's whole transaction: the
// group fails as a whole, and its commit must not report the rows stored.
TEST_F(StoreTest, AGroupRolledBackByADeadlockFailsWhole) {
  CronTask x = FullTask(), y = FullTask();
  y.UUID = UUID::NewV4();
  ASSERT_TRUE(store_.UpSertOneCronTask(x).ok());
  ASSERT_TRUE(store_.UpSertOneCronTask(y).ok());
  db_.Exec("CREATE TABLE ballast (n int) ENGINE=InnoDB");
  // This session plays the second writer. It locks y first and asks for x later, while the group
  // takes x first and then y; the opposite order is what makes the deadlock.
  testing::DbSession other(db_);
  other.Exec("START TRANSACTION");
  // More work than the group's, so that the server rolls back the group.
  std::string ballast = "INSERT INTO ballast VALUES (0)";
  // InnoDB prefers to roll back the transaction that changed fewer rows. These 200 rows outweigh
  // the group's two updates, so the victim is predictable.
  for (int i = 1; i < 200; ++i) ballast += ",(" + std::to_string(i) + ")";
  other.Exec(ballast);
  // Takes the lock on y's row and keeps it, as the transaction stays open.
  other.Exec("UPDATE cron_task SET name = 'other' WHERE uuid = '" + y.UUID.String() + "'");

  std::vector<CronTask> group = {x, y};
  for (CronTask& t : group) t.Name = "group";
  // y leaves a column alone that x sets, so that the two are updated by two
  // statements, x's first.
  group[1].CronInterval = 0;
  // Runs on its own thread because the update of y blocks until this thread brings about the
  // deadlock.
  auto written = std::async(std::launch::async, [&] {
    Result<std::unique_ptr<RecordGroup>> begun = store_.BeginGroup();
    if (!begun.ok()) return std::make_pair(std::vector<Error>{}, begun.error);
    std::vector<Error> results = begun.value->UpSertCronTasks(group);
    Error committed = begun.value->Commit();
    return std::make_pair(results, committed);
  });
  // The group has updated x and waits for y.
  ASSERT_TRUE(testing::Eventually([&] {
    return !db_.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_.name() +
                      "' AND INFO LIKE 'UPDATE%' AND TIME_MS > 200")
                .empty();
  }));
  // Asks for the row the group holds, which closes the circle. The server rolls back the group,
  // and this statement goes through.
  other.Exec("UPDATE cron_task SET name = 'other' WHERE uuid = '" + x.UUID.String() + "'");
  const auto [results, committed] = written.get();
  // Undoes the other session's names as well, so that a name other than "clean lobby" could only
  // come from the group.
  other.Exec("ROLLBACK");

  ASSERT_EQ(results.size(), 2u);
  // x's own statement succeeded before the rollback, so its result is still ok. A caller must
  // therefore look at the result of Commit before it takes a grouped record as stored.
  EXPECT_TRUE(results[0].ok()) << results[0].text();
  EXPECT_TRUE(results[1].Is(ErrorKind::kRolledBack)) << results[1].text();
  EXPECT_THAT(results[1].text(), HasSubstr("Error 1213"));
  EXPECT_TRUE(committed.Is(ErrorKind::kRolledBack)) << "a rolled-back group was reported as stored";
  for (const Row& row : Rows("cron_task")) EXPECT_EQ(row.at("name"), "clean lobby");
}

// A failure that is not the record's own ends the batch at that record.
TEST_F(StoreTest, ABatchStopsAtAFailureOfTheDatabase) {
  // The UUIDs differ and the table is gone, so each of the three would fail for the same reason.
  // One result instead of three shows that the batch stopped at the first.
  std::vector<CronTask> batch(3, FullTask());
  for (CronTask& t : batch) t.UUID = UUID::NewV4();
  db_.Exec("DROP TABLE cron_task");
  const std::vector<Error> results = store_.UpSertCronTasks(batch);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].text(), HasSubstr("doesn't exist"));
}

TEST_F(StoreTest, AGroupWhoseConnectionIsLostStoresNothingAndTheNextWriteReconnects) {
  CronTask a = FullTask(), b = FullTask();
  b.UUID = UUID::NewV4();
  Result<std::unique_ptr<RecordGroup>> group = store_.BeginGroup();
  ASSERT_TRUE(group.ok()) << group.error.text();
  ASSERT_TRUE(group.value->UpSertOneCronTask(a).ok());
  // Finds the group's session by elimination: on this database, but not the one asking. The check
  // for exactly one makes sure that the KILL below hits the right session.
  const std::vector<Row> sessions = db_.Query(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_.name() +
      "' AND ID <> CONNECTION_ID()");
  ASSERT_EQ(sessions.size(), 1u);
  db_.Exec("KILL " + *sessions[0].at("ID"));
  // The first statement after the KILL meets the dead connection. The Commit after it must report
  // the loss too, because the server undid a's row when the session ended.
  EXPECT_FALSE(group.value->UpSertOneCronTask(b).ok());
  const Error lost = group.value->Commit();
  EXPECT_TRUE(lost.Is(ErrorKind::kConnection));
  // Told as the database's, with its address, not the cloud's.
  EXPECT_EQ(lost.peer(), Peer::kDatabase);
  EXPECT_EQ(lost.peer_address(), db_.server().host);
  EXPECT_TRUE(Rows("cron_task").empty());
  // Succeeds at the first try: the group's dead connection is not handed out again.
  ASSERT_TRUE(store_.UpSertOneCronTask(b).ok());
  EXPECT_EQ(Rows("cron_task").size(), 1u);
}

// A live record needs a live row to update: with {1} stored it adds a row, with {0, 1} it updates
// both. A deleted record updates whatever rows its UUID has and is inserted only if there are
// none, so sending it three times still leaves one row.
TEST_F(StoreTest, SoftDeletedRows) {
  struct Case {
    const char* name;
    std::vector<int64_t> existing_deleted;  // rows with the UUID before
    int64_t record_deleted;
    int upserts;
    std::vector<std::pair<std::string, std::string>> want;  // (deleted, name) by id
  };
  // In the case with rows {0, 1} the deleted values stay 0 and 1 although both names change: the
  // record's Deleted is 0, and an update leaves a column alone for a zero value.
  const Case cases[] = {
      {"live record next to a soft-deleted row is a new row", {1}, 0, 1,
       {{"1", "old"}, {"0", "incoming"}}},
      {"deleted record updates the deleted rows instead of adding copies", {1}, 1, 3,
       {{"1", "incoming"}}},
      {"deleted record with no rows at all is inserted once", {}, 1, 3, {{"1", "incoming"}}},
      {"live and soft-deleted rows are both updated", {0, 1}, 0, 1,
       {{"0", "incoming"}, {"1", "incoming"}}},
      {"a deleted record soft-deletes the live row", {0}, 2, 1, {{"2", "incoming"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM cron_task");
    for (int64_t d : c.existing_deleted) {
      // The starting rows are written with plain SQL, so they don't depend on the upsert rules
      // being tested.
      db_.Exec("INSERT INTO cron_task (`uuid`, `name`, `desc`, `deleted`) VALUES ('" + kA.String() +
               "', 'old', '{}', " + std::to_string(d) + ")");
    }
    CronTask incoming;
    incoming.UUID = kA;
    incoming.Name = "incoming";
    incoming.Desc = "{}";
    incoming.Deleted = c.record_deleted;
    for (int i = 0; i < c.upserts; ++i) {
      CronTask t = incoming;  // each upsert gets the record as it came
      ASSERT_TRUE(store_.UpSertOneCronTask(t).ok());
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const Row& r : Rows("cron_task")) got.emplace_back(*r.at("deleted"), *r.at("name"));
    EXPECT_EQ(got, c.want);
  }
}

// What the pruning of deleted maps reads: a UUID's rows, and how many of
// them are live (deleted 0 or NULL).
TEST_F(StoreTest, AWorkMapsRowsAreCountedLiveAndAll) {
  struct Case {
    const char* name;
    std::vector<std::string> deleted;  // of each row with the UUID
    int64_t all, live;
  };
  const Case cases[] = {
      {"no rows", {}, 0, 0},
      {"live rows", {"0", "0"}, 2, 2},
      {"only soft-deleted rows", {"1", "2"}, 2, 0},
      {"both", {"1", "0"}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM work_map");
    // The value for deleted goes into the SQL unquoted, as a literal. The other columns get empty
    // or zero values that play no part in the count.
    auto insert = [&](const std::string& uuid, const std::string& deleted) {
      db_.Exec("INSERT INTO work_map (`uuid`, `deleted`, `robot_id`, `original_addr`, "
               "`pbstream_addr`, `inuse_addr`, `resolution`, `origin`, `occupied_thresh`, "
               "`free_thresh`, `pre_map_id`) VALUES ('" + uuid + "', " + deleted +
               ", 'r', '', '', '', 0, '', 0, 0, '')");
    };
    for (const std::string& d : c.deleted) insert(kA.String(), d);
    insert(UUID::NewV4().String(), "0");  // another map's row is not counted
    const Result<MapRowCounts> counts = store_.CountWorkMapRows(kA);
    ASSERT_TRUE(counts.ok()) << counts.error.text();
    EXPECT_EQ(counts.value.all, c.all);
    EXPECT_EQ(counts.value.live, c.live);
  }
}

TEST_F(StoreTest, ValuesAreStoredExactly) {
  CronTask t = FullTask();
  // Quotes, backslashes and a piece of SQL would end or alter a statement if the name were pasted
  // into its text. Getting the same bytes back shows that it travels as a value.
  t.Name = "it's \"quoted\" \\ back\\slash; DROP TABLE cron_task; -- 清扫 café";
  t.RobotID = "r'1";
  ASSERT_TRUE(store_.UpSertOneCronTask(t).ok());
  const auto rows = Rows("cron_task");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), t.Name);
  EXPECT_EQ(rows[0].at("robot_id"), "r'1");
}

TEST_F(StoreTest, NilUuidGetsAFreshVersionFour) {
  CronTask t = FullTask();
  t.UUID = UUID();
  ASSERT_TRUE(store_.UpSertOneCronTask(t).ok());
  // The UUID the store made is written back into the record, so the caller can find the row again.
  EXPECT_FALSE(t.UUID.IsNil());
  const auto rows = Rows("cron_task");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("uuid"), t.UUID.String());
  // In the text form of a UUID, 8 digits, a hyphen, 4 digits and a hyphen take up indexes 0 to 13.
  // Index 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(t.UUID.String()[14], '4');
}

TEST_F(StoreTest, MissingTableIsReturnedAndNothingWritten) {
  db_.Exec("DROP TABLE work_map");
  WorkMap m;
  m.UUID = kA;
  Error err = store_.UpSertOneWorkMap(m);
  EXPECT_THAT(err.text(), HasSubstr("doesn't exist"));
  // The difference has consequences: a batch goes on after a refused record but stops at any other
  // error.
  EXPECT_FALSE(err.Is(ErrorKind::kRecordRefused)) << "the schema is at fault, not the record";
}

// Values are stored exactly or refused as the record's own fault; the
// session never lets the server cut or replace them.
TEST_F(StoreTest, ValuesTheColumnsCannotHoldAreRefusedNotChanged) {
  struct Case {
    const char* name;
    const char* setup;  // SQL run first, or null
    std::function<void(WorkMap&)> edit;
    const char* server_error;
  };
  // The order counts: the ALTER TABLE of the last case stays in force for the rest of the test, so
  // a case added after it would run on the 3-byte table.
  const Case cases[] = {
      {"a name longer than its column", nullptr,
       [](WorkMap& m) { m.Name = std::string(300, 'n'); }, "Error 1406"},
      {"a zones document that is not JSON", nullptr, [](WorkMap& m) { m.Zones = "[1,"; },
       "Error 4025"},
      {"a 4-byte character in a table still in 3-byte utf8",
       "ALTER TABLE work_map CONVERT TO CHARACTER SET utf8", [](WorkMap& m) { m.Name = "map \xF0\x9F\x97\xBA"; },
       "Error 1366"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup != nullptr) db_.Exec(c.setup);
    WorkMap m;
    m.UUID = kA;
    m.Name = "ok";
    // Applied to a record that is otherwise storable, so that the refusal can only come from the
    // edited value.
    c.edit(m);
    Error err = store_.UpSertOneWorkMap(m);
    EXPECT_TRUE(err.Is(ErrorKind::kRecordRefused)) << err.text();
    EXPECT_THAT(err.text(), ::testing::StartsWith(std::string(kRecordRefused) + ": " + c.server_error));
    // Nothing is stored in any of the cases, so the table needs no clearing between them.
    EXPECT_TRUE(Rows("work_map").empty());
  }
}

TEST_F(StoreTest, FourByteCharactersAreStoredExactly) {
  WorkMap m;
  m.UUID = kA;
  // Holds one character of four bytes and one of three, so both lengths must come back unchanged.
  m.Name = "map \xF0\x9F\x97\xBA \xE6\xB8\x85";
  ASSERT_TRUE(store_.UpSertOneWorkMap(m).ok());
  const auto rows = Rows("work_map");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), m.Name);
}

// The strict mode makes the server refuse a value that does not fit instead of cutting it, which
// the tests of refused values depend on. The questions go through pool_, since a session's
// settings can only be seen from within that session.
TEST_F(StoreTest, EverySessionIsStrictAndUtf8mb4) {
  Result<int64_t> strict =
      pool_.QueryInt("SELECT INSTR(@@SESSION.sql_mode, 'STRICT_ALL_TABLES') > 0", {});
  ASSERT_TRUE(strict.ok()) << strict.error.text();
  EXPECT_EQ(strict.value, 1);
  Result<int64_t> charset = pool_.QueryInt("SELECT @@SESSION.character_set_connection = ?",
                                           {std::string("utf8mb4")});
  ASSERT_TRUE(charset.ok()) << charset.error.text();
  EXPECT_EQ(charset.value, 1);
}

// Has no pool of its own: the limits on idle and open connections are what these tests vary, so
// each builds its pool from Settings().
class MysqlPoolTest : public ::testing::Test {
 protected:
  DbSettings Settings() const {
    return DbSettings{db_.server().user, db_.server().password, db_.server().host, db_.name()};
  }
  testing::ScratchDatabase db_;
};

TEST_F(MysqlPoolTest, StatementsArePreparedOnceAndTheCacheIsBounded) {
  // The status counters read below belong to one session. With a single connection allowed, all
  // statements, the reading of the counters included, run on that session.
  MysqlPool pool(Settings(), /*max_idle=*/1, /*max_open=*/1);  // one session to look at
  // The variable's name is a parameter, so the text stays the same and this query takes up one
  // prepared statement whichever counter it reads. Its first call has already counted its own
  // preparation, so only "SELECT 7" adds to the number.
  auto session_status = [&](const std::string& name) {
    Result<int64_t> r = pool.QueryInt(
        "SELECT CAST(VARIABLE_VALUE AS SIGNED) FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME = ?",
        {name});
    EXPECT_TRUE(r.ok()) << r.error.text();
    return r.value;
  };
  const int64_t prepared = session_status("COM_STMT_PREPARE");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pool.QueryInt("SELECT 7", {}).value, 7);
  EXPECT_EQ(session_status("COM_STMT_PREPARE"), prepared + 1) << "prepared once, then reused";
  EXPECT_EQ(session_status("COM_STMT_CLOSE"), 0);

  // Two statements are cached; this many more overflow the cache once.
  for (size_t i = 0; i < MysqlPool::kMaxStatementsPerConnection; ++i) {
    // Each number makes a different statement text and so a new entry in the cache.
    const int64_t n = 1000 + static_cast<int64_t>(i);
    ASSERT_EQ(pool.QueryInt(fmt::format("SELECT {}", n), {}).value, n);
  }
  // When a statement arrives at a full cache, all the cached ones are closed together, so the
  // count equals the limit. Closing one at a time would give only the few by which the loop
  // exceeds it.
  EXPECT_EQ(session_status("COM_STMT_CLOSE"),
            static_cast<int64_t>(MysqlPool::kMaxStatementsPerConnection));
  EXPECT_EQ(pool.open_connections(), 1u);
  // An evicted statement is prepared again and still works.
  EXPECT_EQ(pool.QueryInt("SELECT 7", {}).value, 7);
}

TEST_F(MysqlPoolTest, AStatementWaitsWhileEveryConnectionIsInUse) {
  MysqlPool pool(Settings(), /*max_idle=*/2, /*max_open=*/2);
  testing::DbSession holder(db_);
  // The write lock makes both readers block inside the server, so their connections stay in use
  // for as long as the test needs.
  holder.Exec("LOCK TABLES cron_task WRITE");
  // Both connections wait for the table.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back(
        [&] { EXPECT_TRUE(pool.QueryInt("SELECT COUNT(*) FROM cron_task", {}).ok()); });
  }
  // The query doing the looking starts with "SELECT ID" and so does not count itself. Only when
  // both readers are seen waiting are the pool's two connections known to be taken.
  ASSERT_TRUE(testing::Eventually([&] {
    return db_.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_.name() +
                     "' AND INFO LIKE 'SELECT COUNT(*) FROM cron_task%'")
               .size() == 2;
  }));
  EXPECT_EQ(pool.open_connections(), 2u);

  // A third statement needs no table, only a connection: it waits until a
  // reader gives its connection back.
  std::thread third([&] { EXPECT_EQ(pool.QueryInt("SELECT 1", {}).value, 1); });
  // The outcome is kept and checked after the joins. A fatal check here would leave the function
  // with threads still running, and destroying a std::thread that was not joined ends the program.
  const bool waited = testing::Eventually([&] { return pool.waiting_for_connection() == 1; });
  EXPECT_EQ(pool.open_connections(), 2u);
  // Lets the readers finish. The first to give its connection back frees the third statement, so
  // the pool never needs a third connection.
  holder.Exec("UNLOCK TABLES");
  third.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(waited) << "the third statement did not wait for a connection";
  EXPECT_EQ(pool.waiting_for_connection(), 0u);
  EXPECT_LE(pool.open_connections(), 2u);
}

// For tests that start and stop the server themselves; it is not running until a test calls Start.
// The logger is shared by the whole process, so the constructor turns its output to capture_ and
// the destructor sends it back to descriptor 2.
class OwnServerTest : public ::testing::Test {
 protected:
  OwnServerTest() { log::L().SetOutput(capture_); }
  ~OwnServerTest() override { log::L().SetOutput(std::make_shared<log::FdOutput>(2)); }
  DbSettings Settings() const { return {"robot", "robot-test-pw", server_.host(), "robot_test"}; }
  testing::OwnMariaDb server_;
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
};

TEST_F(OwnServerTest, SetupWaitsForTheServerThenConnects) {
  ManualClock clock;
  // Starts out as an error, so a Setup that never delivered a result cannot pass for a success.
  // The thread writes it, and it is read only after the join.
  Result<std::unique_ptr<MysqlPool>> result{nullptr, Error("not finished")};
  std::thread setup([&] { result = robotsync::Setup(DbWait::kUntilReady, Settings(), clock); });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Once Setup sleeps on the clock, its attempt has failed and the log line is written, so the
    // text can be read without a race. Advancing by 3 seconds then ends the sleep and lets the
    // next attempt start.
    clock.WaitForSleepers(1);
    EXPECT_THAT(capture_->text(),
                HasSubstr("[INFO] Waiting for db ready..., try count: " + std::to_string(attempt)));
    clock.Advance(std::chrono::seconds(3));
  }
  clock.WaitForSleepers(1);
  // The server comes up while Setup still sleeps after its third count. The advance below wakes
  // it, the next attempt connects, and so "try count: 4" must not appear.
  server_.Start();
  clock.Advance(std::chrono::seconds(3));
  setup.join();
  ASSERT_TRUE(result.ok()) << result.error.text();
  EXPECT_THAT(capture_->text(), HasSubstr("[ERROR] models.Setup err: "));
  EXPECT_THAT(capture_->text(), ::testing::Not(HasSubstr("try count: 4")));
  ASSERT_NE(result.value, nullptr);
  EXPECT_TRUE(result.value->Ping().ok());
}

// No server is running and nobody advances the clock, so a Setup that slept even once would hang
// here instead of returning its error.
TEST_F(OwnServerTest, SetupWithoutWaitingReturnsTheError) {
  ManualClock clock;
  Result<std::unique_ptr<MysqlPool>> r = robotsync::Setup(DbWait::kNo, Settings(), clock);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value, nullptr);
  EXPECT_THAT(capture_->text(), HasSubstr("models.Setup err: "));
  EXPECT_THAT(capture_->text(), ::testing::Not(HasSubstr("Waiting for db ready")));
}

TEST_F(OwnServerTest, StatementAfterARestartFailsThenTheNextSucceeds) {
  server_.Start();
  ManualClock clock;
  MysqlPool pool(DbSettings{"robot", "robot-test-pw", server_.host(), "robot_test"});
  Database store(clock, pool);
  CronTask t = FullTask();
  ASSERT_TRUE(store.UpSertOneCronTask(t).ok());
  server_.Stop();
  server_.Start();
  t.Name = "after restart";
  // The lost connection is reported to the caller and not hidden by a silent retry. The failed
  // statement also removes it from use, so the same call on the next line gets a new connection.
  const Error died = store.UpSertOneCronTask(t);
  EXPECT_TRUE(died.Is(ErrorKind::kConnection)) << "the pooled connection died with the server";
  EXPECT_EQ(died.peer(), Peer::kDatabase);
  EXPECT_EQ(died.peer_address(), server_.host());
  EXPECT_TRUE(store.UpSertOneCronTask(t).ok()) << "a fresh connection is opened";
  // The row from before the restart is still there, and the repeated upsert updated it instead of
  // adding a second one.
  EXPECT_EQ(store.CountLiveCronTasks(kA).value, 1);
}

}  // namespace
}  // namespace robotsync
