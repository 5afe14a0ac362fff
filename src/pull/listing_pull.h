#ifndef ROBOT_SYNC_PULL_LISTING_PULL_H_
#define ROBOT_SYNC_PULL_LISTING_PULL_H_

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/free_space.h"
#include "common/handover_queue.h"
#include "common/thread_name.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "pull/api_client.h"
#include "pull/listing_reader.h"
#include "pull/pull_command.h"
#include "store/store.h"

namespace robotsync {

class ObjectDownloader;
class MapPruner;

// What the pulls need; shared by every command made from a prototype.
class LinkPolicy;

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
  // The link's state: while it holds image downloads back, the maps whose
  // images wait are owed to it. May be null (no such hold).
  LinkPolicy* link = nullptr;
};

// A listing's records are written in groups, each one transaction: at most
// this many records or payload bytes, and a group is written at the latest
// kGroupWait after its first record arrived, whether or not more come. A
// listing's last record, or the end of the stream, writes what is waiting.
inline constexpr size_t kGroupRecords = 500;
inline constexpr size_t kGroupBytes = size_t{1} << 20;
inline constexpr Duration kGroupWait = std::chrono::seconds(1);

// When the records received since the last write are due to be written.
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

// One pull of one resource type: one listing per command, read by a
// ListingReader, this robot's records upserted by UUID in groups, then
// given to the type's own step. A record whose payload does not decode, or
// that the database refuses for its own values, is skipped alone; any
// other failure ends the pull once the records before it are committed and
// their own steps have run, but a group that the database rolled back
// keeps nothing and runs no step.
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
    typename ListingReader<Record>::Decoder decode;
  };
  // "deps" may be null only in tests of the commands.
  ListingPull(Names names, std::shared_ptr<const PullDeps> deps, std::string key,
              WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)), names_(names), deps_(std::move(deps)) {}

  // Why the dependencies cannot run this pull, if so.
  virtual Error CheckDeps() const = 0;
  // Upserts "records" in order through "writer" (the store, or a group of
  // it), as RecordWriter's batch calls do.
  virtual std::vector<Error> WriteGroup(RecordWriter& writer,
                                        std::vector<Record>& records) const = 0;
  // The record's own step, once its row is committed; an error ends the pull.
  virtual Error AfterStore(const Record&) const { return Error::Ok(); }
  // Whether AfterStore does anything. Without steps, a group's progress
  // lines follow the hand-over of the next group to the writer.
  virtual bool HasOwnSteps() const { return false; }
  // After the whole listing was handled, before the pull reports success.
  virtual void AfterListing() const {}

  const std::shared_ptr<const PullDeps>& deps() const { return deps_; }

 private:
  class Group;

  metrics::RecordType MetricsType() const {
    return names_.type == robot_api_server::ResourceTypeMap ? metrics::RecordType::kWorkMap
                                                            : metrics::RecordType::kCronTask;
  }

  void Skipped(metrics::SkipReason reason) const {
    if (metrics::Metrics* m = deps_->metrics) m->RecordsSkipped(MetricsType(), reason);
  }

  const Names names_;
  const std::shared_ptr<const PullDeps> deps_;
};

// The records received and not written yet, with the position of each in
// the listing. A full group may be written behind: on a thread of the
// pull's own while the listing is read further, so that the database and the stream
// work at once. Its records' own steps still run on the pull's thread, in
// order, before the next group is written.
template <typename Record>
class ListingPull<Record>::Group {
 public:
  using Item = typename ListingReader<Record>::Item;

  explicit Group(const ListingPull& pull) : pull_(pull), bounds_(*pull.deps_->clock) {}
  ~Group() {
    // A group still being written ends before the pull does.
    if (storing_.valid()) storing_.wait();
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void Add(Item item) {
    bounds_.Added(item.payload_bytes);
    waiting_.records.push_back(std::move(item.record));
    waiting_.positions.push_back({item.index, item.total});
  }
  bool Full() const { return bounds_.Full(); }
  Duration TimeLeft() const { return bounds_.TimeLeft(); }

  // Writes the waiting records, after the group written behind, and runs
  // the steps of both; returns the first failure.
  Error Write() {
    if (Error err = Finish()) return Dropped(std::move(err));
    if (waiting_.records.empty()) return Error::Ok();
    Records group = Take();
    const Stored stored = Store(group);
    return Steps(group, stored);
  }
  // Writes the waiting records behind, once the group written behind
  // before them has ended and its steps have run; returns that group's
  // first failure. When records have no steps of their own, the group
  // before only has its progress lines left, and they are written while
  // the writer takes the waiting records.
  Error WriteBehind() {
    if (waiting_.records.empty()) return Finish();
    if (!storing_.valid()) {
      Launch();
      return Error::Ok();
    }
    auto [before, stored] = Ended();
    if (pull_.HasOwnSteps() || stored.failed) {
      if (Error err = Steps(before, stored)) return Dropped(std::move(err));
      Launch();
      return Error::Ok();
    }
    Launch();
    return Steps(before, stored);
  }
  // "err", unless writing the records received before it failed first.
  Error WriteThen(Error err) {
    if (Error written = Write()) return written;
    return err;
  }

 private:
  // Hands the waiting records to the writer, which is idle: the group
  // before them has ended.
  void Launch() {
    behind_ = Take();
    std::packaged_task<Stored()> job([this] { return Store(behind_); });
    storing_ = job.get_future();
    if (!writer_) {
      try {
        writer_.emplace([this](std::stop_token stop) {
          NameThisThread("rs-writer");
          while (std::optional<std::packaged_task<Stored()>> next = jobs_.Take(stop)) (*next)();
        });
      } catch (const std::system_error&) {
        // No thread to be had: the group is written here and now, and its
        // steps run at the next write as they would.
        job();
        return;
      }
    }
    jobs_.Put(std::move(job));
  }

  struct Position {
    int32_t index;
    int32_t total;
  };
  struct Records {
    std::vector<Record> records;
    std::vector<Position> positions;
  };
  // How a group's write ended: its first failure, and for each record
  // answered whether it is stored.
  struct Stored {
    Error failed;
    std::vector<bool> stored;
  };

  Records Take() {
    Records group = std::move(waiting_);
    waiting_ = Records{};
    bounds_.Clear();
    return group;
  }
  // "err", the waiting records forgotten: they are not written.
  Error Dropped(Error err) {
    (void)Take();
    return err;
  }

  // Waits for the group written behind, if any, and runs its steps.
  Error Finish() {
    if (!storing_.valid()) return Error::Ok();
    auto [group, stored] = Ended();
    return Steps(group, stored);
  }
  // The group written behind, once its write has ended, and how it ended.
  std::pair<Records, Stored> Ended() {
    Stored stored = storing_.get();
    return {std::move(behind_), std::move(stored)};
  }

  // Reads the store's answers: a record refused for its own values is
  // logged, counted and skipped. Returns the first other failure, or why
  // records got no answer; "stored" tells, for each record answered,
  // whether it is.
  Error ReadAnswers(const Records& group, const std::vector<Error>& answers,
                    std::vector<bool>& stored) const {
    const std::vector<Record>& records = group.records;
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

  // The records in one transaction (a single one in its own). Runs on
  // either thread, touching nothing but "group" and the thread-safe store,
  // log and metrics.
  Stored Store(Records& group) const {
    RecordStore& store = *pull_.deps_->store;
    RecordWriter* writer = &store;
    std::unique_ptr<RecordGroup> transaction;
    if (group.records.size() > 1) {
      Result<std::unique_ptr<RecordGroup>> begun = store.BeginGroup();
      if (!begun.ok()) return {begun.error, {}};
      transaction = std::move(begun.value);
      writer = transaction.get();
    }
    Stored out;
    out.failed = ReadAnswers(group, pull_.WriteGroup(*writer, group.records), out.stored);
    if (transaction) {
      // What was written before a failure is kept when the connection
      // allows, but nothing of a group that the database rolled back.
      Error committed =
          out.failed.Is(ErrorKind::kRolledBack) ? out.failed : transaction->Commit();
      transaction.reset();  // rolls back what was not committed
      if (committed) return {out.failed ? out.failed : committed, {}};
    }
    if (metrics::Metrics* m = pull_.deps_->metrics) {
      m->RecordsWritten(pull_.MetricsType(),
                        std::count(out.stored.begin(), out.stored.end(), true));
    }
    return out;
  }

  // The own step of each stored record of a written group, on the pull's
  // thread; then the group's failure, if any.
  Error Steps(const Records& group, const Stored& written) const {
    for (size_t i = 0; i < written.stored.size(); ++i) {
      if (!written.stored[i]) continue;
      if (Error err = pull_.AfterStore(group.records[i])) return err;
      log::Infof("index is:%d,total is:%d", group.positions[i].index, group.positions[i].total);
    }
    return written.failed;
  }

  const ListingPull& pull_;
  GroupBounds bounds_;
  Records waiting_;
  // The group being written behind, while "storing_" is valid.
  Records behind_;
  std::future<Stored> storing_;
  // The thread that writes groups behind, from the first one to the end
  // of the pull, and the hand-over of each group's write to it. Declared
  // in this order so that the thread ends before the hand-over goes.
  HandoverQueue<std::packaged_task<Stored()>> jobs_;
  std::optional<std::jthread> writer_;
};

template <typename Record>
Error ListingPull<Record>::GetResource() const {
  using Kind = typename ListingReader<Record>::Item::Kind;
  if (Error err = CheckDeps()) return err;
  Result<std::unique_ptr<ResourceCall>> call = OpenListing(deps_->api, names_.type, event().get());
  if (!call.ok()) return call.error;
  // Every return below ends the call (closing it cancels it).
  ListingReader<Record> reader(*call.value, {GetType().c_str(), names_.nil_line}, names_.decode,
                               event()->uuid(), deps_->robot_id);
  Group group(*this);
  while (true) {
    Result<typename Group::Item> read = reader.Next(group.TimeLeft());
    if (!read.ok()) {
      if (read.error.Is(ErrorKind::kTooLarge)) Skipped(metrics::SkipReason::kTooLarge);
      return group.WriteThen(read.error);
    }
    const bool last = read.value.last;
    switch (read.value.kind) {
      case Kind::kNothingYet:
        // Nothing came while the group waited: it is written now.
        if (Error err = group.Write()) return err;
        continue;
      case Kind::kEmpty:
        if (Error err = group.Write()) return err;
        AfterListing();
        return Error::Ok();
      case Kind::kKept:
        group.Add(std::move(read.value));
        break;
      case Kind::kUndecodable:
        Skipped(metrics::SkipReason::kUndecodable);
        break;
      case Kind::kTooLarge:
        Skipped(metrics::SkipReason::kTooLarge);
        break;
      case Kind::kSkipped:
        break;
    }
    if (last) {
      if (Error err = group.Write()) return err;
    } else if (group.Full()) {
      if (Error err = group.WriteBehind()) return err;
    }
    if (last) {
      log::Infof("%s", names_.finish_line);
      AfterListing();
      return Error::Ok();
    }
  }
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_LISTING_PULL_H_
