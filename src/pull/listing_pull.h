#ifndef ROBOT_SYNC_PULL_LISTING_PULL_H_
#define ROBOT_SYNC_PULL_LISTING_PULL_H_

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/free_space.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "pull/api_client.h"
#include "pull/pull_command.h"
#include "store/store.h"

namespace robotsync {

class ObjectDownloader;
class MapPruner;

// What the pulls need; shared by every command made from a prototype.
struct PullDeps {
  // The cloud API client; without one every pull fails with
  // kApiClientUnavailable.
  ResourceApi* api = nullptr;
  RecordStore* store = nullptr;
  // The verified robot ID, or empty without an identity.
  std::string robot_id;
  // The root of the map directories.
  std::string map_dir;
  // The free space that image downloads leave on the map root's file
  // system.
  KeepFree keep_free;
  ObjectDownloader* downloader = nullptr;
  // Bounds how long a received record waits for its group to be written,
  // on its monotonic reading. Required.
  Clock* clock = nullptr;
  // Counts records and images; may be null.
  metrics::Metrics* metrics = nullptr;
  // Removes the directories of deleted maps; null when they are kept
  // ("[map_path] PruneDeleted" is not true).
  MapPruner* pruner = nullptr;
};

// A listing's records are written in groups, each one transaction: at most
// this many records or payload bytes, and a group is written at the latest
// kGroupWait after its first record arrived, whether or not more come. A
// listing's last record, or the end of the stream, writes what is waiting.
inline constexpr size_t kGroupRecords = 500;
inline constexpr size_t kGroupBytes = size_t{1} << 20;
inline constexpr Duration kGroupWait = std::chrono::seconds(1);

// Opens the GetResources call of "type" for "event": the whole type for a
// full update (even when the event names a UUID), the event's UUID for an
// incremental one.
Result<std::unique_ptr<ResourceCall>> OpenListing(ResourceApi* api,
                                                  robot_api_server::ResourceType type,
                                                  const WatchEvent* event);

// The order a listing keeps: indexes from 0 up by one under the first
// element's total, each element with a resource, whose desc names the
// event's UUID when the event names one. A server that repeats or skips an
// index, or changes the total, is not trusted to end the listing.
class ListingOrder {
 public:
  enum class Step {
    kEmpty,  // the first element's total is 0 or less: nothing to list
    kMore,   // a good element, more to come
    kLast,   // a good element that completes the listing
  };
  explicit ListingOrder(std::string event_uuid) : event_uuid_(std::move(event_uuid)) {}
  Result<Step> Check(const ListResourceResp& resp);

 private:
  const std::string event_uuid_;
  int32_t next_ = 0;
  int32_t total_ = 0;
};

// When the elements received since the last write are due to be written.
class GroupBounds {
 public:
  explicit GroupBounds(Clock& clock) : clock_(clock) {}
  void Added(size_t payload_bytes);
  bool Full() const;
  // How long the next element may be waited for before the group is due.
  Duration TimeLeft() const;
  void Clear() { elements_ = bytes_ = 0; }

 private:
  Clock& clock_;
  size_t elements_ = 0;
  size_t bytes_ = 0;
  SteadyTime first_at_{};  // of the group's first element
};

// One pull of one resource type: one listing per command, each record
// decoded, kept when it is this robot's, upserted by UUID in groups, then
// given to the type's own step. A record that fails for its own values is
// skipped; any other failure ends the pull once the records before it are
// committed and their own steps have run, but a group that the database
// rolled back keeps nothing and runs no step.
//
// A resource type derives from it and gives the part that differs.
template <typename Record>
class ListingPull : public PullCommand {
 public:
  Error GetResource() const final;

 protected:
  struct Names {
    robot_api_server::ResourceType type;
    const char* finish_line;  // logged when the listing is complete
    const char* nil_line;     // logged for this robot's record without a UUID
  };
  // "deps" may be null only in tests of the commands.
  ListingPull(Names names, std::shared_ptr<const PullDeps> deps, std::string key,
              WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)), names_(names), deps_(std::move(deps)) {}

  // Why the dependencies cannot run this pull, if so.
  virtual Error CheckDeps() const = 0;
  // The record of one payload.
  virtual Result<Record> Decode(std::string_view json) const = 0;
  // Upserts "records" in order through "writer" (the store, or a group of
  // it), as RecordWriter's batch calls do.
  virtual std::vector<Error> WriteGroup(RecordWriter& writer,
                                        std::vector<Record>& records) const = 0;
  // The record's own step, once its row is committed; an error ends the pull.
  virtual Error AfterStore(const Record&) const { return Error::Ok(); }
  // After the whole listing was handled, before the pull reports success.
  virtual void AfterListing() const {}

  const std::shared_ptr<const PullDeps>& deps() const { return deps_; }

 private:
  class Group;

  metrics::RecordType MetricsType() const {
    return names_.type == robot_api_server::ResourceTypeMap ? metrics::RecordType::kWorkMap
                                                            : metrics::RecordType::kCronTask;
  }

  // Whether a decoded record is kept: it is this robot's and has a UUID.
  // The cloud's numbering is never stored.
  bool Keep(Record& record, const std::string& robot_id) const;

  const Names names_;
  const std::shared_ptr<const PullDeps> deps_;
};

// The elements received and not written yet.
template <typename Record>
class ListingPull<Record>::Group {
 public:
  Group(const ListingPull& pull, std::string robot_id)
      : pull_(pull), robot_id_(std::move(robot_id)), bounds_(*pull.deps_->clock) {}

  void Add(ListResourceResp resp) {
    bounds_.Added(resp.resource().msg_pack().size());
    elements_.push_back(std::move(resp));
  }
  bool Full() const { return bounds_.Full(); }
  Duration TimeLeft() const { return bounds_.TimeLeft(); }

  // Writes the waiting records and forgets them; returns the first failure.
  Error Write() {
    Error err = elements_.empty() ? Error::Ok() : WriteRecords();
    elements_.clear();
    bounds_.Clear();
    return err;
  }
  // "err", unless writing the records received before it failed first.
  Error WriteThen(Error err) {
    if (Error written = Write()) return written;
    return err;
  }

 private:
  // The kept records of the waiting elements, with the element of each, up
  // to the first that cannot be decoded; returns that one's error.
  Error KeptRecords(std::vector<Record>& records,
                    std::vector<const ListResourceResp*>& from) const {
    for (const ListResourceResp& resp : elements_) {
      Result<Record> record = pull_.Decode(resp.resource().msg_pack());
      if (!record.ok()) return record.error;
      if (!pull_.Keep(record.value, robot_id_)) continue;
      records.push_back(std::move(record.value));
      from.push_back(&resp);
    }
    return Error::Ok();
  }

  // Reads the store's answers: a record refused for its own values is
  // logged, counted and skipped. Returns the first other failure, or why
  // records got no answer; "stored" tells, for each record answered,
  // whether it is.
  Error ReadAnswers(const std::vector<Record>& records, const std::vector<Error>& answers,
                    std::vector<bool>& stored) const {
    for (size_t i = 0; i < answers.size() && i < records.size(); ++i) {
      const Error& err = answers[i];
      stored.push_back(err.ok());
      if (err.ok()) continue;
      if (!err.Is(ErrorKind::kRecordRefused)) return err;
      // A record the database refuses costs only itself.
      log::Errorf("skip record %s: %v", records[i].UUID.String(), err);
      if (metrics::Metrics* m = pull_.deps_->metrics) m->RecordsRefused(pull_.MetricsType(), 1);
    }
    // A write stops early only at a failure, its last answer; records left
    // without an answer would otherwise be lost while the pull reports
    // success.
    if (answers.size() < records.size()) {
      return Error(log::Sprintf("%d of %d records were not written",
                                records.size() - answers.size(), records.size()));
    }
    return Error::Ok();
  }

  // The kept records in one transaction (a single one in its own), then
  // the own step of each stored record.
  Error WriteRecords() {
    std::vector<Record> records;
    std::vector<const ListResourceResp*> from;
    Error failed = KeptRecords(records, from);
    RecordStore& store = *pull_.deps_->store;
    RecordWriter* writer = &store;
    std::unique_ptr<RecordGroup> transaction;
    if (records.size() > 1) {
      Result<std::unique_ptr<RecordGroup>> begun = store.BeginGroup();
      if (!begun.ok()) return failed ? failed : begun.error;
      transaction = std::move(begun.value);
      writer = transaction.get();
    }
    std::vector<bool> stored;
    // A failed write came before the element that failed to decode, if any.
    if (Error err = ReadAnswers(records, pull_.WriteGroup(*writer, records), stored)) failed = err;
    if (transaction) {
      // What was written before a failure is kept when the connection
      // allows, but nothing of a group that the database rolled back.
      Error committed = failed.Is(ErrorKind::kRolledBack) ? failed : transaction->Commit();
      transaction.reset();  // rolls back what was not committed
      if (committed) return failed ? failed : committed;
    }
    if (metrics::Metrics* m = pull_.deps_->metrics) {
      m->RecordsWritten(pull_.MetricsType(), std::count(stored.begin(), stored.end(), true));
    }
    for (size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i]) continue;
      if (Error err = pull_.AfterStore(records[i])) return err;
      log::Infof("index is:%d,total is:%d", from[i]->index(), from[i]->total());
    }
    return failed;
  }

  const ListingPull& pull_;
  const std::string robot_id_;
  GroupBounds bounds_;
  std::vector<ListResourceResp> elements_;
};

// Waits at most "wait" for the listing's next element (see
// ResourceCall::Receive); the watchdog counts it a normal wait.
std::optional<Result<ListResourceResp>> ReceiveWithin(ResourceCall& call, Duration wait);

template <typename Record>
bool ListingPull<Record>::Keep(Record& record, const std::string& robot_id) const {
  if (record.RobotID != robot_id) return false;
  if (record.UUID.IsNil()) {
    log::Infof("%s", names_.nil_line);
    return false;
  }
  record.ID = 0;
  return true;
}

template <typename Record>
Error ListingPull<Record>::GetResource() const {
  if (Error err = CheckDeps()) return err;
  Result<std::unique_ptr<ResourceCall>> call = OpenListing(deps_->api, names_.type, event().get());
  if (!call.ok()) return call.error;
  // Every return below ends the call (closing it cancels it).
  ListingOrder order(event()->uuid());
  Group group(*this, deps_->robot_id);
  while (true) {
    std::optional<Result<ListResourceResp>> element = ReceiveWithin(*call.value, group.TimeLeft());
    if (!element) {
      // Nothing came while the group waited: it is written now.
      if (Error err = group.Write()) return err;
      continue;
    }
    if (!element->ok()) return group.WriteThen(element->error);
    const Result<ListingOrder::Step> step = order.Check(element->value);
    if (!step.ok()) return group.WriteThen(step.error);
    if (step.value == ListingOrder::Step::kEmpty) {
      AfterListing();
      return Error::Ok();
    }
    group.Add(std::move(element->value));
    const bool complete = step.value == ListingOrder::Step::kLast;
    if (complete || group.Full()) {
      if (Error err = group.Write()) return err;
    }
    if (complete) {
      log::Infof("%s", names_.finish_line);
      AfterListing();
      return Error::Ok();
    }
  }
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_LISTING_PULL_H_
