/*
 * Both functions read the result of an executed prepared statement through buffers bound to its
 * columns, one as a single integer and the other as rows of text. They free the result after
 * reading to the end of their work, and report failure as false, leaving the error's text to the
 * caller.
 */
#include "store/mysql_binding.h"

#include <algorithm>

namespace robotsync {

// The statement must return one column, because mysql_stmt_bind_result reads one MYSQL_BIND for
// each.
bool FetchFirstInt(MYSQL_STMT* stmt, int64_t* out) {
  int64_t value = 0;
  MYSQL_BIND bind{};
  my_bool is_null = 0;
  bind.buffer_type = MYSQL_TYPE_LONGLONG;
  bind.buffer = &value;
  bind.is_null = &is_null;
  if (mysql_stmt_bind_result(stmt, &bind) != 0) return false;
  const int fetched = mysql_stmt_fetch(stmt);
  // 1 is the client library's error code; having no row is another code and gives 0.
  if (fetched == 1) return false;
  *out = (fetched == 0 && !is_null) ? value : 0;
  mysql_stmt_free_result(stmt);
  return true;
}

bool FetchTextRows(MYSQL_STMT* stmt, TextRows* out) {
  constexpr size_t kFirstBuffer = 256;
  const unsigned columns = mysql_stmt_field_count(stmt);
  std::vector<MYSQL_BIND> binds(columns);
  // The binds keep pointers into these vectors, so none may be resized after this.
  std::vector<std::string> buffers(columns, std::string(kFirstBuffer, '\0'));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  for (unsigned i = 0; i < columns; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (columns == 0 || mysql_stmt_bind_result(stmt, binds.data()) != 0) return false;
  bool fitted = true;
  while (true) {
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) break;
    // Rows read before the failure stay in "out".
    if (fetched == 1) return false;
    std::vector<std::string>& row = out->emplace_back();
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) {
        row.emplace_back();
      } else if (lengths[i] <= kFirstBuffer) {
        // "lengths" holds a value's full length even when the buffer cut it: 256 bytes fit, 257
        // are fetched again.
        row.push_back(buffers[i].substr(0, lengths[i]));
      } else if (lengths[i] > MysqlPool::kMaxQueryText) {
        // An oversized value leaves an empty cell, and reading goes on to the last row before
        // false is returned.
        fitted = false;
        row.emplace_back();
      } else {
        std::string whole(lengths[i], '\0');
        MYSQL_BIND one{};
        unsigned long length = 0;
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = whole.size();
        one.length = &length;
        if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) return false;
        whole.resize(std::min<size_t>(length, whole.size()));
        row.push_back(std::move(whole));
      }
    }
  }
  mysql_stmt_free_result(stmt);
  return fitted;
}

}  // namespace robotsync
