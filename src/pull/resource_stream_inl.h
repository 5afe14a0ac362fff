#ifndef ROBOT_SYNC_PULL_RESOURCE_STREAM_INL_H_
#define ROBOT_SYNC_PULL_RESOURCE_STREAM_INL_H_

#include "log/log.h"

namespace robotsync {

template <typename T>
Result<RecordOutcome> DecodeAndUpsert(const std::string& msg_pack, const std::string& robot_id,
                                      Result<T> (*decode)(std::string_view),
                                      const std::function<Error(T&)>& upsert,
                                      const char* nil_line, T* stored) {
  Result<T> record = decode(msg_pack);
  if (!record.ok()) return {RecordOutcome::kSkipped, record.error};
  if (record.value.RobotID != robot_id) return {RecordOutcome::kSkipped, Error::Ok()};
  if (record.value.UUID.IsNil()) {
    log::Infof("%s", nil_line);
    return {RecordOutcome::kSkipped, Error::Ok()};
  }
  record.value.ID = 0;  // the cloud's numbering is never stored
  if (Error err = upsert(record.value)) {
    // A record the database refuses costs only itself.
    if (err.Contains(kRecordRefused)) {
      log::Errorf("skip record %s: %v", record.value.UUID.String(), err);
      return {RecordOutcome::kSkipped, Error::Ok()};
    }
    return {RecordOutcome::kSkipped, err};
  }
  if (stored != nullptr) *stored = std::move(record.value);
  return {RecordOutcome::kStored, Error::Ok()};
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_RESOURCE_STREAM_INL_H_
