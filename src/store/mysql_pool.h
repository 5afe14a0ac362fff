#ifndef ROBOT_SYNC_STORE_MYSQL_POOL_H_
#define ROBOT_SYNC_STORE_MYSQL_POOL_H_

#include <mysql.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/host_port.h"
#include "common/mutex.h"

namespace robotsync {

struct DbSettings {
  std::string user;
  std::string password;
  std::string host;  // host:port; port 3306 when missing, 127.0.0.1:3306 when empty
  std::string name;
};

// host:port → host and port, with the defaults above; an error for a port
// that is empty, not a number or outside 1–65535.
Result<HostPort> SplitDbHost(const std::string& host);
// "host:port" as the pool connects to it, for messages; "host" as given
// when it does not split.
std::string DbAddress(const std::string& host);

using SqlParam = std::variant<int64_t, int32_t, double, std::string>;

// Starts the error of a statement that the server refused for the values it
// carried: too long, a wrong value for the column, out of range, a failed
// constraint or JSON check, an incorrect string. The row is at fault, not
// the connection or the schema, so a caller may skip it and go on.
inline constexpr const char* kRecordRefused = "the database refused the record";

// The session every connection runs in: values are stored exactly or
// refused, never cut or replaced.
inline constexpr const char* kSessionCharset = "utf8mb4";
inline constexpr const char* kSessionSqlMode =
    "STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
    "NO_ENGINE_SUBSTITUTION";

struct ExecResult {
  uint64_t affected_rows = 0;
  uint64_t insert_id = 0;
};

// Every row of a result, each column as text (NULL as empty).
using TextRows = std::vector<std::vector<std::string>>;

// Runs statements with bound parameters: the pool runs each in a
// transaction of its own, a MysqlPool::Transaction runs all of them in one.
class SqlRunner {
 public:
  virtual ~SqlRunner() = default;
  // The first column of the first row, as an integer.
  virtual Result<int64_t> QueryInt(const std::string& sql, const std::vector<SqlParam>& params) = 0;
  virtual Result<ExecResult> Exec(const std::string& sql, const std::vector<SqlParam>& params) = 0;
  // Values whole; one longer than MysqlPool::kMaxQueryText is an error.
  virtual Result<TextRows> QueryRows(const std::string& sql,
                                     const std::vector<SqlParam>& params) = 0;
};

// MySQL connections over TCP in the session above, reused from a pool
// of at most "max_idle" idle and "max_open" open connections. Statements
// are prepared on the server once per connection and reused. A connection
// that fails at the transport level is dropped, with the idle ones, so the
// next statement opens a fresh one. Thread-safe.
//
// Each failed statement, and each that takes longer than 200 ms, is
// reported on standard output with its SQL text (never its values).
class MysqlPool final : public SqlRunner {
 public:
  // Prepared statements kept per connection; when one more is needed, all
  // of them are closed and the cache starts afresh.
  static constexpr size_t kMaxStatementsPerConnection = 64;

  MysqlPool(DbSettings settings, size_t max_idle = 10, size_t max_open = 20);
  ~MysqlPool();
  MysqlPool(const MysqlPool&) = delete;
  MysqlPool& operator=(const MysqlPool&) = delete;

  // Opens (or reuses) a connection and pings the server.
  Error Ping();
  // Each statement in its own autocommitted transaction.
  Result<int64_t> QueryInt(const std::string& sql, const std::vector<SqlParam>& params) override;
  Result<ExecResult> Exec(const std::string& sql, const std::vector<SqlParam>& params) override;
  static constexpr size_t kMaxQueryText = size_t{16} << 20;
  Result<TextRows> QueryRows(const std::string& sql, const std::vector<SqlParam>& params) override;

  class Transaction;
  // Starts a transaction on a connection of its own, held until the
  // transaction ends.
  Result<std::unique_ptr<Transaction>> Begin();

  size_t open_connections() EXCLUDES(mu_);
  // Statements waiting for a connection because max_open are in use.
  size_t waiting_for_connection() EXCLUDES(mu_);

 private:
  struct Conn;
  struct ConnDeleter {
    void operator()(Conn* c) const;
  };
  using ConnPtr = std::unique_ptr<Conn, ConnDeleter>;

  Result<ConnPtr> Acquire() EXCLUDES(mu_);
  void Release(ConnPtr conn, bool broken) EXCLUDES(mu_);
  Result<ExecResult> Run(const std::string& sql, const std::vector<SqlParam>& params,
                         int64_t* first_int, TextRows* rows = nullptr);
  // One statement on "conn", reported as Run reports it; "first_int" or
  // "rows", when given, receive its result.
  Result<ExecResult> RunOn(Conn& conn, const std::string& sql,
                           const std::vector<SqlParam>& params, int64_t* first_int, bool* lost,
                           TextRows* rows = nullptr) const;
  // "err", told as the database's when the connection failed.
  Error FromHere(Error err) const;

  const DbSettings settings_;
  const size_t max_idle_;
  const size_t max_open_;
  Mutex mu_;
  CondVar freed_;  // signalled when a connection is released
  std::vector<ConnPtr> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // idle and in use
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

// Statements in one transaction on one connection of the pool. A statement
// that fails for its values undoes only itself; the transaction goes on. A
// deadlock or a lock wait that timed out (ErrorKind::kRolledBack) ends it:
// the server has undone it, whole or in part, so later statements and
// Commit fail with that error and nothing of it is kept. Ended by Commit,
// or rolled back when destroyed uncommitted; either way the connection goes
// back to the pool. Used by one thread at a time.
class MysqlPool::Transaction final : public SqlRunner {
 public:
  Transaction(MysqlPool& pool, ConnPtr conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<int64_t> QueryInt(const std::string& sql, const std::vector<SqlParam>& params) override;
  Result<ExecResult> Exec(const std::string& sql, const std::vector<SqlParam>& params) override;
  Result<TextRows> QueryRows(const std::string& sql, const std::vector<SqlParam>& params) override;
  // Makes the statements so far durable and ends the transaction. An error
  // when the connection was lost before or during the commit, or the server
  // rolled the transaction back: then nothing of it is stored.
  Error Commit();

 private:
  Result<ExecResult> Run(const std::string& sql, const std::vector<SqlParam>& params,
                         int64_t* first_int, TextRows* rows);
  // Undoes what is left and gives the connection back.
  void End();

  MysqlPool& pool_;
  ConnPtr conn_;  // null once ended
  bool lost_ = false;
  Error aborted_;  // the statement after which the server rolled back, if any
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_MYSQL_POOL_H_
