/*
 * Runs SQL with bound parameters on a bounded set of MySQL connections, one statement at a time or
 * several in a transaction. A pooled statement passes through Run, Acquire, RunOn, Conn::Execute
 * and Release; a transaction gets its connection in Begin, uses the same RunOn and gives the
 * connection back in Commit or End. The idle list and the counters are shared under mu_, while a
 * connection that is handed out has one user and needs no lock. The lost flag set in Execute
 * travels up to Release, which then closes connections instead of keeping them. Transactions hold
 * a reference to the pool, so it must outlive them.
 */
#include "store/mysql_pool.h"

#include <chrono>

#include "common/file_util.h"
#include "log/format.h"
#include "store/mysql_binding.h"
#include "store/mysql_errors.h"

namespace robotsync {

// The owners of a connection and a statement: members of MysqlPool::Conn,
// so not file-local.
struct MysqlCloser {
  void operator()(MYSQL* db) const { mysql_close(db); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

namespace {

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// A failed statement, and its SQL text (never its values), on standard
// output; so is one that took kSlowStatement or longer.
void ReportStatement(const std::string& sql, std::chrono::steady_clock::time_point started,
                     const Error& err, uint64_t rows) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (err.ok() && elapsed < kSlowStatement) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // Example: a success after 250 ms that changed 3 rows prints "SLOW SQL >= 200ms", then
  // "[250.000ms] [rows:3]" and the SQL. A failure has its error text as the first line instead,
  // however fast it was.
  std::string text = err.ok() ? log::Sprintf("SLOW SQL >= %vms\n", kSlowStatement.count())
                              : err.text() + "\n";
  text += log::Sprintf("[%vms] [rows:%v] %s\n", fmt::format("{:.3f}", ms), rows, sql);
  WriteToStdout(text);
}

}  // namespace

Result<HostPort> SplitDbHost(const std::string& host) {
  return SplitHostPort(host, "127.0.0.1", 3306);
}

// One connection and the statements prepared on it. Used by one thread at
// a time (the pool hands it out).
struct MysqlPool::Conn {
  // A statement on this connection. "lost" is set when the connection
  // failed at the transport level and must not be used again.
  Result<ExecResult> Execute(const std::string& sql, const std::vector<SqlParam>& params,
                             int64_t* first_int, bool* lost, TextRows* rows = nullptr);
  // The prepared statement for "sql", from the cache or prepared now.
  Result<MYSQL_STMT*> Prepared(const std::string& sql, bool* lost);

  // Members are destroyed in reverse order, so the statements are closed while their connection is
  // still open; swapping these two declarations would break that.
  MysqlHandle db;                           // closed after the statements
  std::map<std::string, StmtHandle> stmts;  // by SQL text
};

// The returned pointer stays owned by the cache and is good until a later call on this connection
// clears it. "lost" is written only on failure, so the caller sets it to false beforehand.
Result<MYSQL_STMT*> MysqlPool::Conn::Prepared(const std::string& sql, bool* lost) {
  if (auto it = stmts.find(sql); it != stmts.end()) return {it->second.get(), Error::Ok()};
  // With 64 statements cached, a new SQL text closes them all and the map then holds just the new
  // one. Execute looks its statement up again each time, so it does not keep a pointer to a closed
  // one.
  if (stmts.size() >= kMaxStatementsPerConnection) stmts.clear();
  StmtHandle stmt(mysql_stmt_init(db.get()));
  // With no statement handle, the error can be read only from the connection.
  if (stmt == nullptr) {
    *lost = IsConnectionError(mysql_errno(db.get()));
    return {nullptr, ServerError(mysql_errno(db.get()), mysql_error(db.get()))};
  }
  // A statement that fails to prepare is closed by its handle on return and is not cached, so the
  // next call with the same SQL prepares it again.
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    *lost = IsConnectionError(mysql_stmt_errno(stmt.get()));
    return {nullptr, StmtError(stmt.get())};
  }
  // Taken before the move, which leaves "stmt" empty.
  MYSQL_STMT* prepared = stmt.get();
  stmts.emplace(sql, std::move(stmt));
  return {prepared, Error::Ok()};
}

Result<ExecResult> MysqlPool::Conn::Execute(const std::string& sql,
                                            const std::vector<SqlParam>& params,
                                            int64_t* first_int, bool* lost, TextRows* rows) {
  Result<MYSQL_STMT*> prepared = Prepared(sql, lost);
  if (!prepared.ok()) return {{}, prepared.error};
  MYSQL_STMT* stmt = prepared.value;
  // Has to live until mysql_stmt_execute is done, which reads the parameter values through the
  // buffers bound below.
  BoundParams bound(params);
  // Each step runs only if the ones before it succeeded. Callers pass "first_int" or "rows" or
  // neither; with neither, nothing is fetched.
  const bool done =
      (bound.binds.empty() || mysql_stmt_bind_param(stmt, bound.binds.data()) == 0) &&
      mysql_stmt_execute(stmt) == 0 && (first_int == nullptr || FetchFirstInt(stmt, first_int)) &&
      (rows == nullptr || FetchTextRows(stmt, rows));
  if (!done) {
    if (mysql_stmt_errno(stmt) == 0) {
      // Executed, but a value was longer than a query may return.
      mysql_stmt_free_result(stmt);
      mysql_stmt_reset(stmt);
      return {{}, Error("a value of the result is longer than " +
                        std::to_string(kMaxQueryText) + " characters")};
    }
    // Read before the cleanup below, because resetting the statement clears its error.
    Error err = StmtError(stmt);
    *lost = IsConnectionError(mysql_stmt_errno(stmt));
    // The statement stays cached for its next use, so a pending result is discarded and its state
    // reset. On a lost connection this is pointless: Release closes it together with its
    // statements.
    if (!*lost) {
      mysql_stmt_free_result(stmt);
      mysql_stmt_reset(stmt);
    }
    return {{}, err};
  }
  ExecResult result;
  // Taken only for statements with no result to fetch; a query leaves both numbers at 0.
  if (first_int == nullptr && rows == nullptr) {
    result.affected_rows = mysql_stmt_affected_rows(stmt);
    result.insert_id = mysql_stmt_insert_id(stmt);
  }
  return {result, Error::Ok()};
}

// Defined here, where Conn is complete, so that the header can use ConnPtr with Conn merely
// declared.
void MysqlPool::ConnDeleter::operator()(Conn* c) const { delete c; }

MysqlPool::MysqlPool(DbSettings settings, size_t max_idle, size_t max_open)
    : settings_(std::move(settings)), max_idle_(max_idle), max_open_(max_open) {}

MysqlPool::~MysqlPool() = default;

size_t MysqlPool::open_connections() {
  MutexLock lock(mu_);
  return open_;
}

size_t MysqlPool::waiting_for_connection() {
  MutexLock lock(mu_);
  return waiting_;
}

// Takes an idle connection or claims a slot and connects; while max_open_ are in use it waits
// without a time limit. On success the caller owes a Release: destroying the ConnPtr alone closes
// the connection but does not lower open_, and the slot would be gone for good.
Result<MysqlPool::ConnPtr> MysqlPool::Acquire() {
  {
    MutexLock lock(mu_);
    auto usable = [&] {
      mu_.AssertHeld();
      return !idle_.empty() || open_ < max_open_;
    };
    if (!usable()) {
      ++waiting_;
      freed_.Wait(lock, usable);
      --waiting_;
    }
    if (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(c), Error::Ok()};
    }
    // The slot is claimed under the lock but the connecting is done outside it, so a slow server
    // does not hold up other threads, and they cannot exceed max_open_ in the meantime.
    ++open_;
  }
  Result<HostPort> address = SplitDbHost(settings_.host);
  if (!address.ok()) {
    // Gives the claimed slot back and wakes a waiter. Otherwise each failure would shrink the pool
    // by one, and after 20 of them, at the default limit, callers would wait for a connection that
    // cannot come.
    MutexLock lock(mu_);
    --open_;
    freed_.NotifyOne();
    return {nullptr, address.error};
  }
  const auto& [host, port] = address.value;
  ConnPtr c(new Conn);
  c->db.reset(mysql_init(nullptr));
  MYSQL* db = c->db.get();
  // Left to itself, the client library may take the host name localhost to mean a Unix socket and
  // ignore the port.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned timeout = 10;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  // Options must be set before mysql_real_connect. The init command runs as part of connecting, so
  // the SQL mode is in force before the first statement.
  const std::string init = std::string("SET SESSION sql_mode='") + kSessionSqlMode + "'";
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, kSessionCharset);
  mysql_optionsv(db, MYSQL_INIT_COMMAND, init.c_str());
  mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_real_connect(db, host.c_str(), settings_.user.c_str(), settings_.password.c_str(),
                         settings_.name.c_str(), port, nullptr, 0) == nullptr) {
    // The message lives in the connection, so it is read before the reset frees it. Closing comes
    // before the slot is given back, which keeps the real connections within the limit.
    Error err = FromHere(ConnectionError(db, false));
    c.reset();
    MutexLock lock(mu_);
    --open_;
    freed_.NotifyOne();
    return {nullptr, err};
  }
  return {std::move(c), Error::Ok()};
}

void MysqlPool::Release(ConnPtr conn, bool broken) {
  // Declared outside the locked block so that its connections are closed after mu_ is released;
  // closing involves the network and would hold up other threads.
  std::vector<ConnPtr> dropped;
  {
    MutexLock lock(mu_);
    if (broken) {
      // The server went away: the idle connections went with it.
      dropped.swap(idle_);
      dropped.push_back(std::move(conn));
    } else if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      dropped.push_back(std::move(conn));
    }
    // Example: with 7 open, 3 of them idle, a broken one drops 4 and leaves open_ at 3. Several
    // slots can come free at once, hence NotifyAll. A connection that went back to idle_ still
    // counts as open.
    open_ -= dropped.size();
    freed_.NotifyAll();
  }
}

std::string DbAddress(const std::string& host) {
  const Result<HostPort> at = SplitDbHost(host);
  return at.ok() ? log::Sprintf("%s:%d", at.value.host, at.value.port) : host;
}

Error MysqlPool::FromHere(Error err) const {
  if (!err.Is(ErrorKind::kConnection)) return err;
  return std::move(err).AtPeer(Peer::kDatabase, DbAddress(settings_.host));
}

Error MysqlPool::Ping() {
  Result<ConnPtr> c = Acquire();
  if (!c.ok()) return c.error;
  // A failed ping counts as broken whatever its error number, so the idle connections are closed
  // too.
  if (MYSQL* db = c.value->db.get(); mysql_ping(db) != 0) {
    Error err = FromHere(ConnectionError(db, false));
    Release(std::move(c.value), true);
    return err;
  }
  Release(std::move(c.value), false);
  return Error::Ok();
}

Result<int64_t> MysqlPool::QueryInt(const std::string& sql, const std::vector<SqlParam>& params) {
  int64_t value = 0;
  Result<ExecResult> r = Run(sql, params, &value);
  return {r.ok() ? value : 0, r.error};
}

Result<ExecResult> MysqlPool::Exec(const std::string& sql, const std::vector<SqlParam>& params) {
  return Run(sql, params, nullptr);
}

// The clock starts with the connection in hand, so time spent waiting for one does not make a
// statement count as slow.
Result<ExecResult> MysqlPool::RunOn(Conn& conn, const std::string& sql,
                                    const std::vector<SqlParam>& params, int64_t* first_int,
                                    bool* lost, TextRows* rows) const {
  const auto started = std::chrono::steady_clock::now();
  Result<ExecResult> result = conn.Execute(sql, params, first_int, lost, rows);
  result.error = FromHere(std::move(result.error));
  ReportStatement(sql, started, result.error, result.value.affected_rows);
  return result;
}

// A statement whose connection was lost is not sent again: the server may have carried it out
// before the failure, and the caller gets the error.
Result<ExecResult> MysqlPool::Run(const std::string& sql, const std::vector<SqlParam>& params,
                                  int64_t* first_int, TextRows* rows) {
  // Used only when no connection can be had; the reported time then includes the wait.
  const auto started = std::chrono::steady_clock::now();
  Result<ConnPtr> c = Acquire();
  if (!c.ok()) {
    ReportStatement(sql, started, c.error, 0);
    return {{}, c.error};
  }
  bool lost = false;
  Result<ExecResult> result = RunOn(*c.value, sql, params, first_int, &lost, rows);
  Release(std::move(c.value), lost);
  return result;
}

Result<TextRows> MysqlPool::QueryRows(const std::string& sql,
                                                 const std::vector<SqlParam>& params) {
  TextRows rows;
  Result<ExecResult> r = Run(sql, params, nullptr, &rows);
  return {r.ok() ? std::move(rows) : TextRows(), r.error};
}

Result<std::unique_ptr<MysqlPool::Transaction>> MysqlPool::Begin() {
  const auto started = std::chrono::steady_clock::now();
  static const std::string kBegin = "START TRANSACTION";
  Result<ConnPtr> c = Acquire();
  if (!c.ok()) {
    ReportStatement(kBegin, started, c.error, 0);
    return {nullptr, c.error};
  }
  MYSQL* db = c.value->db.get();
  if (mysql_real_query(db, kBegin.data(), kBegin.size()) != 0) {
    const unsigned code = mysql_errno(db);
    Error err = FromHere(ConnectionError(db, true));
    ReportStatement(kBegin, started, err, 0);
    Release(std::move(c.value), IsConnectionError(code));
    return {nullptr, err};
  }
  // The connection is not released here: the transaction owns it and occupies its slot until it
  // ends.
  return {std::make_unique<Transaction>(*this, std::move(c.value)), Error::Ok()};
}

MysqlPool::Transaction::~Transaction() { End(); }

// Moving conn_ out leaves it null, so a second call does nothing, such as the destructor's after
// Commit.
void MysqlPool::Transaction::End() {
  if (!conn_) return;
  // Uncommitted: undone, so the connection goes back clean.
  if (!lost_ && mysql_rollback(conn_->db.get()) != 0) lost_ = true;
  pool_.Release(std::move(conn_), lost_);
}

Result<ExecResult> MysqlPool::Transaction::Run(const std::string& sql,
                                               const std::vector<SqlParam>& params,
                                               int64_t* first_int, TextRows* rows) {
  if (!conn_ || lost_) return {{}, Error("the transaction has ended")};
  if (aborted_) return {{}, aborted_};
  Result<ExecResult> r = pool_.RunOn(*conn_, sql, params, first_int, &lost_, rows);
  // After a deadlock the server has ended the transaction, and with autocommit on a further
  // statement would be committed by itself. Keeping the error makes Run refuse such statements
  // before they are sent.
  if (r.error.Is(ErrorKind::kRolledBack)) aborted_ = r.error;
  return r;
}

Result<int64_t> MysqlPool::Transaction::QueryInt(const std::string& sql,
                                                 const std::vector<SqlParam>& params) {
  int64_t value = 0;
  Result<ExecResult> r = Run(sql, params, &value, nullptr);
  return {r.ok() ? value : 0, r.error};
}

Result<ExecResult> MysqlPool::Transaction::Exec(const std::string& sql,
                                                const std::vector<SqlParam>& params) {
  return Run(sql, params, nullptr, nullptr);
}

Result<TextRows> MysqlPool::Transaction::QueryRows(const std::string& sql,
                                                   const std::vector<SqlParam>& params) {
  TextRows rows;
  Result<ExecResult> r = Run(sql, params, nullptr, &rows);
  return {r.ok() ? std::move(rows) : TextRows(), r.error};
}

Error MysqlPool::Transaction::Commit() {
  if (!conn_) return Error("the transaction has ended");
  if (aborted_) {
    // Rolls back whatever the server still holds and returns the connection; aborted_ is untouched
    // by this and can still be returned.
    End();
    return aborted_;
  }
  const auto started = std::chrono::steady_clock::now();
  Error err;
  // Nothing is sent on a lost connection; the server rolls back an open transaction when its
  // connection ends.
  if (lost_) {
    err = pool_.FromHere(
        Error(ErrorKind::kConnection, "the connection was lost; the transaction was rolled back"));
  } else if (MYSQL* db = conn_->db.get(); mysql_commit(db) != 0) {
    err = pool_.FromHere(ConnectionError(db, true));
    // A commit that did not answer may or may not have happened; the
    // connection is not trusted again.
    lost_ = true;
  }
  ReportStatement("COMMIT", started, err, 0);
  // lost_ is set after any failed commit, even one that is no connection error, so this then
  // closes the idle connections as well.
  pool_.Release(std::move(conn_), lost_);
  return err;
}

}  // namespace robotsync
