/*
 * Holds the per-record steps on either side of the upsert: one turns a payload into a record to
 * keep, the other turns the store's answers into outcomes, matching them to records by position.
 */
#ifndef ROBOT_SYNC_PULL_RESOURCE_STREAM_INL_H_
#define ROBOT_SYNC_PULL_RESOURCE_STREAM_INL_H_

#include "log/log.h"

namespace robotsync {

// An error means the payload could not be decoded; an empty value without one only skips this
// element.
template <typename T>
Result<std::optional<T>> DecodeKept(const std::string& msg_pack, const std::string& robot_id,
                                    Result<T> (*decode)(std::string_view), const char* nil_line) {
  Result<T> record = decode(msg_pack);
  if (!record.ok()) return {std::nullopt, record.error};
  // Comes before the UUID test, so another robot's record is dropped without logging "nil_line".
  if (record.value.RobotID != robot_id) return {std::nullopt, Error::Ok()};
  if (record.value.UUID.IsNil()) {
    log::Infof("%s", nil_line);
    return {std::nullopt, Error::Ok()};
  }
  record.value.ID = 0;  // the cloud's numbering is never stored
  return {std::move(record.value), Error::Ok()};
}

// For errors {ok, refused, other, ok} the result has three entries: stored, skipped, and one
// carrying the error; the fourth record gets none.
template <typename T>
std::vector<Written> WrittenRecords(std::vector<T>& records, const std::vector<Error>& errors,
                                    const std::function<AfterCommit(T&)>& then) {
  std::vector<Written> out;
  for (size_t i = 0; i < errors.size() && i < records.size(); ++i) {
    // Added before the error is looked at, so a refused record still fills its place as kSkipped
    // and later entries stay aligned with "records".
    Written& w = out.emplace_back();
    if (const Error& err = errors[i]; err) {
      // A record the database refuses costs only itself.
      if (!err.Is(ErrorKind::kRecordRefused)) {
        w.error = err;
        break;
      }
      log::Errorf("skip record %s: %v", records[i].UUID.String(), err);
      continue;
    }
    w.outcome = RecordOutcome::kStored;
    // "then" may move the record away, so records[i] must not be read after this.
    if (then) w.then = then(records[i]);
  }
  return out;
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_RESOURCE_STREAM_INL_H_
