#include "store/mysql_errors.h"

#include <errmsg.h>

#include "log/format.h"
#include "store/mysql_pool.h"

namespace robotsync {
namespace {

// Failures after which the server has rolled back the whole transaction
// (a deadlock), or has left it half done (a lock wait that timed out undoes
// only its statement): either way the transaction cannot be kept.
bool IsTransactionAbort(unsigned code) {
  return code == 1213 /* ER_LOCK_DEADLOCK */ || code == 1205 /* ER_LOCK_WAIT_TIMEOUT */;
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

}  // namespace

bool IsConnectionError(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
         code == CR_SERVER_LOST_EXTENDED || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == 1927 /* ER_CONNECTION_KILLED */ || code == 1053 /* ER_SERVER_SHUTDOWN */;
}

ErrorKind KindOf(unsigned code) {
  if (IsDataError(code)) return ErrorKind::kRecordRefused;
  if (IsConnectionError(code) || code == CR_UNKNOWN_HOST) return ErrorKind::kConnection;
  if (IsTransactionAbort(code)) return ErrorKind::kRolledBack;
  return ErrorKind::kOther;
}

Error ServerError(unsigned code, const std::string& text) {
  const ErrorKind kind = KindOf(code);
  return Error(kind, kind == ErrorKind::kRecordRefused ? std::string(kRecordRefused) + ": " + text
                                                       : text);
}

Error ConnectionError(MYSQL* db, bool with_state) {
  const unsigned code = mysql_errno(db);
  return ServerError(code, with_state ? log::Sprintf("Error %d (%s): %s", code, mysql_sqlstate(db),
                                                     mysql_error(db))
                                      : log::Sprintf("Error %d: %s", code, mysql_error(db)));
}

Error StmtError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  return ServerError(code, log::Sprintf("Error %d (%s): %s", code, mysql_stmt_sqlstate(stmt),
                                        mysql_stmt_error(stmt)));
}

}  // namespace robotsync
