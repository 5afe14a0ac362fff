/*
 * Cuts a list of tasks into groups and writes each in a transaction of its own: look up the UUIDs,
 * write all rows with one statement, commit. Every statement goes through the same steps:
 * Statement finds or prepares it for the group's size, Reset sizes the shared bind arrays, Int,
 * Int32 and Text fill them in placeholder order, and Execute sends them. The binds point into the
 * tasks and the members, so neither may move before Execute returns. Any failure ends the program.
 */
#ifndef ROBOT_SYNC_BENCH_GROUPED_LIMIT_H_
#define ROBOT_SYNC_BENCH_GROUPED_LIMIT_H_

// The database's own limit for writing records: groups of kGroup records,
// one transaction each, holding a lookup of the group's UUIDs and then one
// multi-row INSERT, or one UPDATE joined to a derived table of the group's
// new values. Prepared statements of Connector/C, bound by hand; no gRPC,
// no JSON, no keep rule.

#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "direct_loop.h"
#include "store/store.h"

namespace robotsync {

class GroupedLimit {
 public:
  // A full group takes 500 * 13 = 6500 placeholders to insert and 500 * 8 + 1 = 4001 to update,
  // within the 65,535 a prepared statement may have.
  static constexpr size_t kGroup = 500;

  explicit GroupedLimit(const DbSettings& s) : db_(ConnectDirect(s)) {}
  ~GroupedLimit() {
    // A statement stays null until a group first needs it, so a run without updates has no update_
    // to close.
    for (MYSQL_STMT* s : {lookup_, insert_, update_}) {
      if (s) mysql_stmt_close(s);
    }
    mysql_close(db_);
  }
  GroupedLimit(const GroupedLimit&) = delete;
  GroupedLimit& operator=(const GroupedLimit&) = delete;

  // Inserts "tasks" (new UUIDs), setting their ids.
  void Insert(std::vector<CronTask>& tasks) { Groups(tasks, true); }
  // Updates the rows of "tasks" (inserted before) with their values.
  void Update(std::vector<CronTask>& tasks) { Groups(tasks, false); }

 private:
  // Must equal the number of columns in InsertSql and of values Group binds for a row; Next and
  // Execute stop the program on a mismatch.
  static constexpr size_t kInsertColumns = 13;
  // uuid, then the columns the service's update writes for these records:
  // task_type, name, user_id, robot_id, desc, cron_time, is_active.
  static constexpr size_t kUpdateColumns = 8;

  // 1200 tasks go as groups of 500, 500 and 200. An empty list makes no group, so "n" is at least
  // 1 in the functions below.
  void Groups(std::vector<CronTask>& tasks, bool insert) {
    for (size_t at = 0; at < tasks.size(); at += kGroup) {
      const size_t n = std::min(kGroup, tasks.size() - at);
      Group(tasks.data() + at, n, insert);
    }
  }

  void Group(CronTask* tasks, size_t n, bool insert) {
    Query("START TRANSACTION");
    // Kept in a member because both the lookup and the write bind these strings by address.
    uuids_.resize(n);
    for (size_t i = 0; i < n; ++i) uuids_[i] = tasks[i].UUID.String();
    Lookup(n, insert);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (insert) {
      MYSQL_STMT* s = Statement(&insert_, &insert_rows_, n, InsertSql(n));
      Reset(n * kInsertColumns);
      for (size_t i = 0; i < n; ++i) {
        CronTask& t = tasks[i];
        if (t.CreatedOn == 0) t.CreatedOn = now;
        t.ModifiedOn = now;
        Int(&t.CreatedOn);
        Int(&t.ModifiedOn);
        Int(&t.DeletedOn);
        Int(&t.Deleted);
        Text(uuids_[i]);
        Int(&t.Type);
        Text(t.Name);
        Int32(&t.UserID);
        Text(t.RobotID);
        Text(t.Desc);
        Int(&t.CronTime);
        Int(&t.CronInterval);
        Int(&t.IsActive);
      }
      Execute(s);
      // For a multi-row INSERT the server reports the id of the first row. The others are taken to
      // follow one by one: with 101 reported, the third task gets 103.
      const auto first = static_cast<int32_t>(mysql_stmt_insert_id(s));
      for (size_t i = 0; i < n; ++i) tasks[i].ID = first + static_cast<int32_t>(i);
    } else {
      MYSQL_STMT* s = Statement(&update_, &update_rows_, n, UpdateSql(n));
      // Int takes a pointer to a non-const value, so the time is copied to a member. The tasks'
      // own ModifiedOn stays as it was.
      now_ = now;
      Reset(n * kUpdateColumns + 1);
      for (size_t i = 0; i < n; ++i) {
        CronTask& t = tasks[i];
        Text(uuids_[i]);
        Int(&t.Type);
        Text(t.Name);
        Int32(&t.UserID);
        Text(t.RobotID);
        Text(t.Desc);
        Int(&t.CronTime);
        Int(&t.IsActive);
      }
      // Bound last, because the placeholder of modified_on comes after the derived table in the
      // SQL text.
      Int(&now_);
      Execute(s);
      // By default the server counts rows that changed, not rows that matched. Updating a task to
      // the values its row already holds, within the same second, would therefore end the program
      // here.
      if (mysql_stmt_affected_rows(s) != n) Die("update", "a row of the group was not written");
    }
    Query("COMMIT");
  }

  // The group's UUIDs that have rows: none before an insert, all before an
  // update.
  void Lookup(size_t n, bool insert) {
    MYSQL_STMT* s = Statement(&lookup_, &lookup_rows_, n, LookupSql(n));
    Reset(n);
    for (size_t i = 0; i < n; ++i) Text(uuids_[i]);
    Execute(s);
    // The text is fetched but only the number of rows is used. A row counts once however often its
    // UUID stands in the list, so an update group with a repeated UUID fails the check below.
    char uuid[64];
    unsigned long length = 0;
    MYSQL_BIND out{};
    out.buffer_type = MYSQL_TYPE_STRING;
    out.buffer = uuid;
    out.buffer_length = sizeof uuid;
    out.length = &length;
    mysql_stmt_bind_result(s, &out);
    size_t found = 0;
    while (mysql_stmt_fetch(s) == 0) ++found;
    mysql_stmt_free_result(s);
    if (found != (insert ? 0 : n)) Die("lookup", "the group's rows are not as expected");
  }

  // Repeats "one" with commas between: Marks(3, "?") gives "?,?,?".
  static std::string Marks(size_t n, const char* one) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += one;
    }
    return out;
  }
  static std::string LookupSql(size_t n) {
    return "SELECT `uuid` FROM `cron_task` WHERE `uuid` IN (" + Marks(n, "?") + ")";
  }
  static std::string InsertSql(size_t n) {
    return "INSERT INTO `cron_task` (`created_on`,`modified_on`,`deleted_on`,`deleted`,`uuid`,"
           "`task_type`,`name`,`user_id`,`robot_id`,`desc`,`cron_time`,`cron_interval`,`is_active`) "
           "VALUES " +
           Marks(n, "(?,?,?,?,?,?,?,?,?,?,?,?,?)");
  }
  // The first SELECT names the derived table's columns and the UNION ALL rows take those names by
  // position. Two rows make 2 * 8 + 1 = 17 placeholders.
  static std::string UpdateSql(size_t n) {
    std::string values =
        "SELECT ? AS `k`,? AS `task_type`,? AS `name`,? AS `user_id`,? AS `robot_id`,"
        "? AS `desc`,? AS `cron_time`,? AS `is_active`";
    for (size_t i = 1; i < n; ++i) values += " UNION ALL SELECT ?,?,?,?,?,?,?,?";
    return "UPDATE `cron_task` AS t JOIN (" + values +
           ") AS v ON t.`uuid` = v.`k` SET t.`modified_on`=?,t.`task_type`=v.`task_type`,"
           "t.`name`=v.`name`,t.`user_id`=v.`user_id`,t.`robot_id`=v.`robot_id`,t.`desc`=v.`desc`,"
           "t.`cron_time`=v.`cron_time`,t.`is_active`=v.`is_active`";
  }

  // The statement for groups of "n", prepared again only when the size
  // changes (the last group of a run).
  MYSQL_STMT* Statement(MYSQL_STMT** s, size_t* rows, size_t n, const std::string& sql) {
    // The number of placeholders is fixed when a statement is prepared, so it fits one group size.
    // After a last group of 200, the next run's first 500 prepares again.
    if (*s && *rows == n) return *s;
    if (*s) mysql_stmt_close(*s);
    *s = mysql_stmt_init(db_);
    if (mysql_stmt_prepare(*s, sql.c_str(), sql.size()) != 0) Die("prepare", mysql_stmt_error(*s));
    *rows = n;
    return *s;
  }

  // Gives both arrays their full size before any value is bound; growing lengths_ later could move
  // the lengths that binds already point to.
  void Reset(size_t params) {
    binds_.assign(params, MYSQL_BIND{});
    lengths_.assign(params, 0);
    next_ = 0;
  }
  MYSQL_BIND* Next() {
    if (next_ >= binds_.size()) Die("bind", "more values than places");
    return &binds_[next_++];
  }
  void Int(int64_t* v) {
    MYSQL_BIND* b = Next();
    b->buffer_type = MYSQL_TYPE_LONGLONG;
    b->buffer = v;
  }
  void Int32(int32_t* v) {
    MYSQL_BIND* b = Next();
    b->buffer_type = MYSQL_TYPE_LONG;
    b->buffer = v;
  }
  void Text(const std::string& v) {
    // Read before Next advances next_, so that the length and the bind share one index.
    const size_t i = next_;
    MYSQL_BIND* b = Next();
    lengths_[i] = v.size();
    b->buffer_type = MYSQL_TYPE_STRING;
    b->buffer = const_cast<char*>(v.data());
    b->buffer_length = v.size();
    b->length = &lengths_[i];
  }
  void Execute(MYSQL_STMT* s) {
    // Catches a short fill, which would leave the last places with empty binds.
    if (next_ != binds_.size()) Die("bind", "fewer values than places");
    if (mysql_stmt_bind_param(s, binds_.data()) != 0 || mysql_stmt_execute(s) != 0) {
      Die("execute", mysql_stmt_error(s));
    }
  }
  void Query(const char* sql) {
    if (mysql_query(db_, sql) != 0) Die(sql, mysql_error(db_));
  }
  // Exits without a COMMIT, so the server rolls back the open group when the connection drops;
  // groups committed earlier stay.
  [[noreturn]] static void Die(const char* what, const char* why) {
    std::fprintf(stderr, "grouped limit: %s: %s\n", what, why);
    std::exit(1);
  }

  MYSQL* db_;
  MYSQL_STMT* lookup_ = nullptr;
  MYSQL_STMT* insert_ = nullptr;
  MYSQL_STMT* update_ = nullptr;
  // The group size each statement was last prepared for.
  size_t lookup_rows_ = 0, insert_rows_ = 0, update_rows_ = 0;
  std::vector<std::string> uuids_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  size_t next_ = 0;
  int64_t now_ = 0;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_BENCH_GROUPED_LIMIT_H_
