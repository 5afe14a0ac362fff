#ifndef ROBOT_SYNC_STORE_MYSQL_BINDING_H_
#define ROBOT_SYNC_STORE_MYSQL_BINDING_H_

// A prepared statement's parameters bound in place, and its results read
// back: the first integer, or every row as text.

#include <mysql.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "store/mysql_pool.h"

namespace robotsync {

// The parameters of one execution, bound in place: "params" must outlive it.
struct BoundParams {
  explicit BoundParams(const std::vector<SqlParam>& params)
      : binds(params.size()), lengths(params.size()) {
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
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
};

// The first column of the first row as an integer, 0 when there is no row
// or it is NULL. False when the statement failed.
bool FetchFirstInt(MYSQL_STMT* stmt, int64_t* out);

// Every row of the result, each column as text, whole: a value longer than
// the first buffer is fetched again into one of its length, up to
// MysqlPool::kMaxQueryText. False when the statement failed or a value did
// not fit.
bool FetchTextRows(MYSQL_STMT* stmt, TextRows* out);

}  // namespace robotsync

#endif  // ROBOT_SYNC_STORE_MYSQL_BINDING_H_
