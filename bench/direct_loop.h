/*
 * Opens a connection, prepares three statements and runs two of them for each record: the count,
 * then the insert or the update, as the caller's flag says. UpSert points the parameter binds at
 * its own locals, at the task's fields and at text lengths kept in a deque, and Connector/C reads
 * through those pointers when the statement executes. A failed connect, prepare or execute prints
 * the error and ends the program.
 */
#ifndef ROBOT_SYNC_BENCH_DIRECT_LOOP_H_
#define ROBOT_SYNC_BENCH_DIRECT_LOOP_H_

// The reference for writing records: the cron-task upsert's statements
// (count, then insert or update, each autocommitted), prepared once and
// bound and executed by hand against Connector/C.

#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "store/store.h"

namespace robotsync {

// A plain Connector/C connection to "s" over TCP in utf8mb4, as the
// references use; the program ends when it cannot be made.
inline MYSQL* ConnectDirect(const DbSettings& s) {
  MYSQL* db = mysql_init(nullptr);
  const auto [host, port] = SplitDbHost(s.host).value;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Options count only when set between mysql_init and mysql_real_connect.
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(db, host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(),
                          port, nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(db));
    std::exit(1);
  }
  return db;
}

// The same statements, bound and executed by hand.
class DirectLoop {
 public:
  explicit DirectLoop(const DbSettings& s) : db_(ConnectDirect(s)) {
    count_ = Prepare(
        "SELECT count(*) FROM `cron_task` WHERE (`deleted` = ? OR `deleted` is NULL) AND `uuid` = ?");
    insert_ = Prepare(
        "INSERT INTO `cron_task` (`created_on`,`modified_on`,`deleted_on`,`deleted`,`uuid`,"
        "`task_type`,`name`,`user_id`,`robot_id`,`desc`,`cron_time`,`cron_interval`,`is_active`) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    update_ = Prepare(
        "UPDATE `cron_task` SET `modified_on`=?,`created_on`=?,`uuid`=?,`name`=?,`robot_id`=?,"
        "`desc`=?,`cron_time`=?,`is_active`=? WHERE `uuid` = ?");
  }
  ~DirectLoop() {
    // The statements are closed while their connection is still open.
    for (MYSQL_STMT* s : {count_, insert_, update_}) mysql_stmt_close(s);
    mysql_close(db_);
  }

  // Writes one task. An insert sets t.ID, t.ModifiedOn and, where it was 0, t.CreatedOn; an update
  // leaves "t" as it was, since the new time goes to the row alone.
  void UpSert(CronTask& t, bool insert) {
    const std::string uuid = t.UUID.String();
    int64_t zero = 0, count = 0;
    std::vector<MYSQL_BIND> in(2);
    Bind(&in[0], &zero);
    BindText(&in[1], uuid);
    mysql_stmt_bind_param(count_, in.data());
    Check(count_, mysql_stmt_execute(count_));
    MYSQL_BIND out{};
    out.buffer_type = MYSQL_TYPE_LONGLONG;
    out.buffer = &count;
    mysql_stmt_bind_result(count_, &out);
    mysql_stmt_fetch(count_);
    // The single fetch leaves the end of the result unread. Freeing it clears the connection,
    // which would otherwise refuse the next statement as out of sync.
    mysql_stmt_free_result(count_);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (insert) {
      if (t.CreatedOn == 0) t.CreatedOn = now;
      t.ModifiedOn = now;
      // MYSQL_TYPE_LONG reads four bytes, where Bind's MYSQL_TYPE_LONGLONG reads eight.
      int32_t user = t.UserID;
      std::vector<MYSQL_BIND> b(13);
      Bind(&b[0], &t.CreatedOn);
      Bind(&b[1], &t.ModifiedOn);
      Bind(&b[2], &t.DeletedOn);
      Bind(&b[3], &t.Deleted);
      BindText(&b[4], uuid);
      Bind(&b[5], &t.Type);
      BindText(&b[6], t.Name);
      b[7].buffer_type = MYSQL_TYPE_LONG;
      b[7].buffer = &user;
      BindText(&b[8], t.RobotID);
      BindText(&b[9], t.Desc);
      Bind(&b[10], &t.CronTime);
      Bind(&b[11], &t.CronInterval);
      Bind(&b[12], &t.IsActive);
      mysql_stmt_bind_param(insert_, b.data());
      Check(insert_, mysql_stmt_execute(insert_));
      t.ID = static_cast<int32_t>(mysql_stmt_insert_id(insert_));
    } else {
      // Eight SET values and the WHERE key make nine places, so the uuid is bound twice, at 2 and
      // at 8.
      std::vector<MYSQL_BIND> b(9);
      Bind(&b[0], &now);
      Bind(&b[1], &t.CreatedOn);
      BindText(&b[2], uuid);
      BindText(&b[3], t.Name);
      BindText(&b[4], t.RobotID);
      BindText(&b[5], t.Desc);
      Bind(&b[6], &t.CronTime);
      Bind(&b[7], &t.IsActive);
      BindText(&b[8], uuid);
      mysql_stmt_bind_param(update_, b.data());
      Check(update_, mysql_stmt_execute(update_));
    }
  }

 private:
  MYSQL_STMT* Prepare(const char* sql) {
    MYSQL_STMT* s = mysql_stmt_init(db_);
    if (mysql_stmt_prepare(s, sql, std::strlen(sql)) != 0) {
      std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(s));
      std::exit(1);
    }
    return s;
  }
  // Stores the address, not the number: *v must stay alive until the statement has executed.
  static void Bind(MYSQL_BIND* b, int64_t* v) {
    *b = {};
    b->buffer_type = MYSQL_TYPE_LONGLONG;
    b->buffer = v;
  }
  // Binds the text in place, without a copy, so "s" must stay unchanged until the execute.
  void BindText(MYSQL_BIND* b, const std::string& s) {
    *b = {};
    lengths_.push_back(s.size());
    b->buffer_type = MYSQL_TYPE_STRING;
    b->buffer = const_cast<char*>(s.data());
    b->buffer_length = s.size();
    b->length = &lengths_.back();
    // Keeps the newest 32 lengths: at 65 entries the oldest 33 go. One statement binds at most
    // five texts, so those of the statement being bound stay.
    if (lengths_.size() > 64) lengths_.erase(lengths_.begin(), lengths_.end() - 32);
  }
  static void Check(MYSQL_STMT* s, int rc) {
    if (rc != 0) {
      std::fprintf(stderr, "execute: %s\n", mysql_stmt_error(s));
      std::exit(1);
    }
  }

  MYSQL* db_;
  MYSQL_STMT* count_;
  MYSQL_STMT* insert_;
  MYSQL_STMT* update_;
  // MYSQL_BIND::length points into this. A deque that grows at the back or is cut at the front
  // leaves its other elements where they are; a growing vector could move them.
  std::deque<unsigned long> lengths_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_BENCH_DIRECT_LOOP_H_
