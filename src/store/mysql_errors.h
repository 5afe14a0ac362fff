#ifndef ROBOT_SYNC_STORE_MYSQL_ERRORS_H_
#define ROBOT_SYNC_STORE_MYSQL_ERRORS_H_

// What a MySQL or MariaDB error number means to the service: which kind of
// Error it is (a connection that is gone, a transaction the server undid, a
// record refused for its own values, anything else), and its wording.

#include <mysql.h>

#include <string>

#include "common/error.h"

namespace robotsync {

// Transport-level failures: the connection cannot be used again.
bool IsConnectionError(unsigned code);

// The kind of Error that error number "code" is.
ErrorKind KindOf(unsigned code);

// The error of a statement or connection that failed with "code"; a record
// refused for its values starts with kRecordRefused (mysql_pool.h).
Error ServerError(unsigned code, const std::string& text);

// The last error on connection "db": "Error <code>: <message>", or with
// "(<SQL state>)" after the code.
Error ConnectionError(MYSQL* db, bool with_state);

// The last error of "stmt": "Error <code> (<SQL state>): <message>".
Error StmtError(MYSQL_STMT* stmt);

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_MYSQL_ERRORS_H_
