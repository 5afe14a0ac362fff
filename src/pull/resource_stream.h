#ifndef ROBOT_SYNC_PULL_RESOURCE_STREAM_H_
#define ROBOT_SYNC_PULL_RESOURCE_STREAM_H_

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "pull/api_client.h"
#include "pull/pull_command.h"
#include "store/store.h"

namespace robotsync {

class ObjectDownloader;

// What the pullers need; shared by every command made from a prototype.
struct PullDeps {
  // The cloud API client, or null when it could not be set up.
  std::function<ResourceApi*()> api;
  RecordStore* store = nullptr;
  // The verified robot ID, or empty.
  std::function<std::string()> robot_id;
  // The root of the map directories.
  std::string map_dir;
  ObjectDownloader* downloader = nullptr;
  // Bounds how long a received record waits for its group to be written,
  // on its monotonic reading.
  Clock* clock = &SystemClock::Get();
};

// What happened to one stream element's record.
enum class RecordOutcome { kStored, kSkipped };

// A stored record's own step, run once its row is committed; an error ends
// the pull.
using AfterCommit = std::function<Error()>;

// One kept record, once written.
struct Written {
  RecordOutcome outcome = RecordOutcome::kSkipped;  // skipped: refused for its values
  Error error;                                      // ends the pull; nothing stored
  AfterCommit then;                                 // for a stored record, if any
};

// The differences between the two pullers.
struct PullerSettings {
  robot_api_server::ResourceType type;
  const char* finish_line;  // logged when the listing is complete
  // Decodes one payload and keeps its record for the next write when it is
  // the local robot's (kStored: kept).
  std::function<Result<RecordOutcome>(const std::string& msg_pack, const std::string& robot_id)>
      keep;
  // Upserts the kept records in order through the writer (the store, or a
  // group of it) and forgets them: one result per record handled; the first
  // error ends the write.
  std::function<std::vector<Written>(RecordWriter&)> write;
};

// A listing's records are written in groups, each one transaction: at most
// this many records or payload bytes, and a group is written at the latest
// kGroupWait after its first record arrived, whether or not more come. A
// listing's last record, or the end of the stream, writes what is waiting.
inline constexpr size_t kGroupRecords = 500;
inline constexpr size_t kGroupBytes = size_t{1} << 20;
inline constexpr Duration kGroupWait = std::chrono::seconds(1);

// The stream loop both pullers share: one GetResources call for the
// event's type of update, each element checked, decoded, filtered and
// stored in stream order, until an element completes the listing. A record
// that fails for its own values is skipped; any other failure ends the pull
// once the records before it are committed and their own steps have run,
// but a group that the database rolled back keeps nothing and runs no step.
Error RunResourceStream(const PullDeps& deps, const WatchEvent* event, const PullerSettings& settings);

// Steps for one payload: decode, keep only the local robot's, skip a nil
// UUID with "nil_line", clear the cloud's ID. Empty: skipped.
template <typename T>
Result<std::optional<T>> DecodeKept(const std::string& msg_pack, const std::string& robot_id,
                                    Result<T> (*decode)(std::string_view), const char* nil_line);

// The results of upserting "records" (their errors, in order, as the store
// returns them): a refused record is logged and skipped, the first other
// error ends them; "then" gives a stored record's own step.
template <typename T>
std::vector<Written> WrittenRecords(std::vector<T>& records, const std::vector<Error>& errors,
                                    const std::function<AfterCommit(T&)>& then);

}  // namespace robotsync

#include "pull/resource_stream_inl.h"

#endif  // ROBOT_SYNC_PULL_RESOURCE_STREAM_H_
