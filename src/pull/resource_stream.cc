#include "pull/resource_stream.h"

#include "common/liveness.h"
#include "log/log.h"

namespace robotsync {
namespace {

// How long the stream waits for an element while no record waits to be
// written. Bounded only so that every wait is: the call's stall limit ends
// a silent listing long before.
constexpr Duration kIdleWait = std::chrono::minutes(10);

// Received elements whose records are not written yet.
class PendingGroup {
 public:
  PendingGroup(const PullDeps& deps, const PullerSettings& settings, std::string robot_id)
      : deps_(deps), settings_(settings), robot_id_(std::move(robot_id)) {}

  void Add(ListResourceResp resp) {
    if (elements_.empty()) first_at_ = deps_.clock->Steady();
    bytes_ += resp.resource().msg_pack().size();
    elements_.push_back(std::move(resp));
  }

  bool Full() const {
    return elements_.size() >= kGroupRecords || bytes_ >= kGroupBytes ||
           TimeLeft() == Duration::zero();
  }

  // How long the next element may be waited for before the group is due.
  Duration TimeLeft() const {
    if (elements_.empty()) return kIdleWait;
    const auto waited = deps_.clock->Steady() - first_at_;
    return waited >= kGroupWait ? Duration::zero()
                                : std::chrono::ceil<Duration>(kGroupWait - waited);
  }

  // Writes the waiting records in one transaction and runs the steps of the
  // stored ones once it is committed; returns the first failure.
  Error Write() {
    if (elements_.empty()) return Error::Ok();
    // The records to write, and the stream elements they came from.
    Error failed;
    std::vector<const ListResourceResp*> kept;
    for (const ListResourceResp& resp : elements_) {
      Result<RecordOutcome> outcome = settings_.keep(resp.resource().msg_pack(), robot_id_);
      if (!outcome.ok()) {
        failed = outcome.error;
        break;
      }
      if (outcome.value == RecordOutcome::kStored) kept.push_back(&resp);
    }
    RecordWriter* writer = deps_.store;
    std::unique_ptr<RecordGroup> group;
    if (kept.size() > 1) {
      Result<std::unique_ptr<RecordGroup>> begun = deps_.store->BeginGroup();
      if (!begun.ok()) {
        Clear();
        return failed ? failed : begun.error;
      }
      group = std::move(begun.value);
      writer = group.get();
    }
    std::vector<Written> written = settings_.write(*writer);
    // A write stops early only at a failure, its last answer; records left
    // without an answer would otherwise be lost while the pull reports success.
    if (!written.empty() && written.back().error) {
      failed = written.back().error;  // it came before the element that failed, if any
    } else if (written.size() < kept.size()) {
      failed = Error(log::Sprintf("%d of %d records were not written", kept.size() - written.size(),
                                  kept.size()));
    }
    if (group) {
      // What was written before a failure is kept when the connection
      // allows, but nothing of a group that the database rolled back.
      Error committed = failed.Is(ErrorKind::kRolledBack) ? failed : group->Commit();
      group.reset();  // rolls back what was not committed
      if (committed) {
        Clear();
        return failed ? failed : committed;
      }
    }
    for (size_t i = 0; i < written.size() && i < kept.size(); ++i) {
      if (written[i].outcome != RecordOutcome::kStored) continue;
      if (written[i].then) {
        if (Error err = written[i].then()) {
          Clear();
          return err;
        }
      }
      log::Info("index is:", kept[i]->index(), ",total is:", kept[i]->total());
    }
    Clear();
    return failed;
  }

 private:
  void Clear() {
    elements_.clear();
    bytes_ = 0;
  }

  const PullDeps& deps_;
  const PullerSettings& settings_;
  const std::string robot_id_;
  std::vector<ListResourceResp> elements_;
  size_t bytes_ = 0;
  SteadyTime first_at_{};
};

// "err", unless writing the records received before it failed first.
Error AfterWriting(PendingGroup& pending, Error err) {
  if (Error written = pending.Write()) return written;
  return err;
}

}  // namespace

Error RunResourceStream(const PullDeps& deps, const WatchEvent* event, const PullerSettings& settings) {
  const std::string robot_id = deps.robot_id ? deps.robot_id() : std::string();
  ResourceApi* api = deps.api ? deps.api() : nullptr;

  ListResourceReq request;
  request.mutable_resource_desc()->set_type(settings.type);
  request.mutable_resource_desc()->set_resourceversion(0);
  if (event == nullptr) return Error("event is nil");
  switch (event->eventtype()) {
    case robot_api_server::EventFullUpdate:
      break;  // everything of the type, even when the event names a UUID
    case robot_api_server::EventIncrementalUpdate:
      request.mutable_resource_desc()->set_uuid(event->uuid());
      break;
    default:
      return Error(log::Sprintf("not support eventType. event %v", *event));
  }
  if (api == nullptr) {
    return Error("the cloud API client is not available: its set-up failed (tried again at the next pull)");
  }

  Result<std::unique_ptr<ResourceCall>> call = api->GetResources(request);
  if (!call.ok()) return call.error;
  // Every return below ends the call (closing it cancels it).
  // The listing counts from index 0 up by one, under the first element's
  // total; a server that repeats or skips an index, or changes the total,
  // is not trusted to end the listing.
  int32_t want_index = 0;
  int32_t total = 0;
  PendingGroup pending(deps, settings, robot_id);
  while (true) {
    std::optional<Result<ListResourceResp>> element;
    {
      // Bounded by the call's stall limit.
      auto waiting = NormalWaitHere();
      element = call.value->Receive(pending.TimeLeft());
    }
    if (!element) {
      // Nothing came while the group waited: it is written now.
      if (Error err = pending.Write()) return err;
      continue;
    }
    if (!element->ok()) return AfterWriting(pending, element->error);
    ListResourceResp& resp = element->value;
    if (want_index == 0) {
      if (resp.total() <= 0) return Error::Ok();
      total = resp.total();
    } else if (resp.total() != total) {
      return AfterWriting(pending,
                          Error(log::Sprintf("stream error, total changed from %d to %d at index %d",
                                             total, resp.total(), resp.index())));
    }
    if (resp.index() != want_index) {
      return AfterWriting(pending, Error(log::Sprintf("stream error, index %d where %d was due",
                                                      resp.index(), want_index)));
    }
    if (!resp.has_resource()) return AfterWriting(pending, Error("stream error, resource is nil"));
    if (!event->uuid().empty()) {
      const std::string& desc_uuid = resp.resource().desc().uuid();  // empty without desc
      if (desc_uuid != event->uuid()) {
        return AfterWriting(pending, Error("stream error, event's uuid is not desc's uuid"));
      }
    }
    pending.Add(std::move(resp));
    const bool complete = ++want_index >= total;
    if (complete || pending.Full()) {
      if (Error err = pending.Write()) return err;
    }
    if (!complete) continue;
    log::Infof("%s", settings.finish_line);
    return Error::Ok();
  }
}

}  // namespace robotsync
