#include "store/mysql_pool.h"

#include <errmsg.h>

#include <chrono>

#include "common/file_util.h"
#include "log/format.h"

namespace robotsync {
namespace {

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// Transport-level failures: the connection cannot be used again.
bool IsConnectionError(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
         code == CR_SERVER_LOST_EXTENDED || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == 1927 /* ER_CONNECTION_KILLED */ || code == 1053 /* ER_SERVER_SHUTDOWN */;
}

// Server errors caused by the values of the row being written.
bool IsDataError(unsigned code) {
  switch (code) {
    case 1048:  // ER_BAD_NULL_ERROR
    case 1062:  // ER_DUP_ENTRY
    case 1264:  // ER_WARN_DATA_OUT_OF_RANGE
    case 1265:  // WARN_DATA_TRUNCATED
    case 1292:  // ER_TRUNCATED_WRONG_VALUE
    case 1300:  // ER_INVALID_CHARACTER_STRING
    case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD (incorrect string value)
    case 1367:  // ER_ILLEGAL_VALUE_FOR_TYPE
    case 1406:  // ER_DATA_TOO_LONG
    case 1411:  // ER_WRONG_VALUE_FOR_TYPE
    case 1452:  // ER_NO_REFERENCED_ROW_2
    case 1690:  // ER_DATA_OUT_OF_RANGE
    case 3140:  // ER_INVALID_JSON_TEXT (MySQL)
    case 3819:  // ER_CHECK_CONSTRAINT_VIOLATED (MySQL)
    case 4025:  // ER_CONSTRAINT_FAILED (MariaDB, the JSON check among them)
      return true;
    default:
      return false;
  }
}

Error StmtError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  const std::string text = log::Sprintf("Error %d (%s): %s", code, mysql_stmt_sqlstate(stmt),
                                        mysql_stmt_error(stmt));
  return Error(IsDataError(code) ? std::string(kRecordRefused) + ": " + text : text);
}

}  // namespace

Result<HostPort> SplitDbHost(const std::string& host) {
  return SplitHostPort(host, "127.0.0.1", 3306);
}

struct MysqlPool::Conn {
  MYSQL* db = nullptr;
  std::map<std::string, MYSQL_STMT*> stmts;
};

void MysqlPool::ConnDeleter::operator()(Conn* c) const {
  for (auto& [sql, stmt] : c->stmts) mysql_stmt_close(stmt);
  if (c->db != nullptr) mysql_close(c->db);
  delete c;
}

MysqlPool::MysqlPool(DbSettings settings, size_t max_idle, size_t max_open)
    : settings_(std::move(settings)), max_idle_(max_idle), max_open_(max_open) {}

MysqlPool::~MysqlPool() = default;

size_t MysqlPool::open_connections() {
  std::lock_guard lock(mu_);
  return open_;
}

size_t MysqlPool::waiting_for_connection() {
  std::lock_guard lock(mu_);
  return waiting_;
}

Result<MysqlPool::ConnPtr> MysqlPool::Acquire() {
  {
    std::unique_lock lock(mu_);
    auto usable = [&] { return !idle_.empty() || open_ < max_open_; };
    if (!usable()) {
      ++waiting_;
      freed_.wait(lock, usable);
      --waiting_;
    }
    if (!idle_.empty()) {
      ConnPtr c = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(c), Error::Ok()};
    }
    ++open_;
  }
  Result<HostPort> address = SplitDbHost(settings_.host);
  if (!address.ok()) {
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
    return {nullptr, address.error};
  }
  const auto& [host, port] = address.value;
  ConnPtr c(new Conn);
  c->db = mysql_init(nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned timeout = 10;
  mysql_optionsv(c->db, MYSQL_OPT_PROTOCOL, &protocol);
  const std::string init = std::string("SET SESSION sql_mode='") + kSessionSqlMode + "'";
  mysql_optionsv(c->db, MYSQL_SET_CHARSET_NAME, kSessionCharset);
  mysql_optionsv(c->db, MYSQL_INIT_COMMAND, init.c_str());
  mysql_optionsv(c->db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_real_connect(c->db, host.c_str(), settings_.user.c_str(), settings_.password.c_str(),
                         settings_.name.c_str(), port, nullptr, 0) == nullptr) {
    Error err(log::Sprintf("Error %d: %s", mysql_errno(c->db), mysql_error(c->db)));
    c.reset();
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
    return {nullptr, err};
  }
  return {std::move(c), Error::Ok()};
}

void MysqlPool::Release(ConnPtr conn, bool broken) {
  std::vector<ConnPtr> dropped;
  {
    std::lock_guard lock(mu_);
    if (broken) {
      // The server went away: the idle connections went with it.
      dropped.swap(idle_);
      dropped.push_back(std::move(conn));
    } else if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      dropped.push_back(std::move(conn));
    }
    open_ -= dropped.size();
    freed_.notify_all();
  }
}

Error MysqlPool::Ping() {
  Result<ConnPtr> c = Acquire();
  if (!c.ok()) return c.error;
  if (mysql_ping(c.value->db) != 0) {
    Error err(log::Sprintf("Error %d: %s", mysql_errno(c.value->db), mysql_error(c.value->db)));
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

Result<ExecResult> MysqlPool::Run(const std::string& sql, const std::vector<SqlParam>& params,
                                  int64_t* first_int) {
  const auto started = std::chrono::steady_clock::now();
  auto report = [&](const Error& err, uint64_t rows) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (err.ok() && elapsed < kSlowStatement) return;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::string text = err.ok() ? log::Sprintf("SLOW SQL >= %vms\n", kSlowStatement.count())
                                : err.text() + "\n";
    text += log::Sprintf("[%vms] [rows:%v] %s\n", fmt::format("{:.3f}", ms), rows, sql);
    WriteToStdout(text);
  };

  Result<ConnPtr> c = Acquire();
  if (!c.ok()) {
    report(c.error, 0);
    return {{}, c.error};
  }
  Conn& conn = *c.value;

  MYSQL_STMT* stmt = nullptr;
  if (auto it = conn.stmts.find(sql); it != conn.stmts.end()) {
    stmt = it->second;
  } else {
    if (conn.stmts.size() >= kMaxStatementsPerConnection) {
      for (auto& [text, s] : conn.stmts) mysql_stmt_close(s);
      conn.stmts.clear();
    }
    stmt = mysql_stmt_init(conn.db);
    if (stmt == nullptr || mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      const unsigned code = stmt ? mysql_stmt_errno(stmt) : mysql_errno(conn.db);
      Error err = stmt ? StmtError(stmt) : Error(mysql_error(conn.db));
      if (stmt) mysql_stmt_close(stmt);
      Release(std::move(c.value), IsConnectionError(code));
      report(err, 0);
      return {{}, err};
    }
    conn.stmts.emplace(sql, stmt);
  }

  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          b.buffer = const_cast<V*>(&v);
          if constexpr (std::is_same_v<V, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
          } else if constexpr (std::is_same_v<V, int32_t>) {
            b.buffer_type = MYSQL_TYPE_LONG;
          } else if constexpr (std::is_same_v<V, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
          } else {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            lengths[i] = v.size();
            b.buffer_length = v.size();
            b.length = &lengths[i];
          }
        },
        params[i]);
  }

  auto fail = [&]() -> Result<ExecResult> {
    const unsigned code = mysql_stmt_errno(stmt);
    Error err = StmtError(stmt);
    if (IsConnectionError(code)) {
      Release(std::move(c.value), true);
    } else {
      mysql_stmt_free_result(stmt);
      mysql_stmt_reset(stmt);
      Release(std::move(c.value), false);
    }
    report(err, 0);
    return {{}, err};
  };

  if ((!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) ||
      mysql_stmt_execute(stmt) != 0) {
    return fail();
  }

  ExecResult result;
  if (first_int != nullptr) {
    int64_t value = 0;
    MYSQL_BIND out{};
    my_bool is_null = 0;
    out.buffer_type = MYSQL_TYPE_LONGLONG;
    out.buffer = &value;
    out.is_null = &is_null;
    if (mysql_stmt_bind_result(stmt, &out) != 0) return fail();
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == 1) return fail();
    *first_int = (fetched == 0 && !is_null) ? value : 0;
    mysql_stmt_free_result(stmt);
  } else {
    result.affected_rows = mysql_stmt_affected_rows(stmt);
    result.insert_id = mysql_stmt_insert_id(stmt);
  }
  Release(std::move(c.value), false);
  report(Error::Ok(), result.affected_rows);
  return {result, Error::Ok()};
}

}  // namespace robotsync
