#ifndef ROBOT_SYNC_PULL_PULLER_H_
#define ROBOT_SYNC_PULL_PULLER_H_

#include <memory>
#include <string>

#include "pull/pull_command.h"
#include "pull/resource_stream.h"

namespace robotsync {

// What a puller knows of its resource type "Record": specialised beside each
// type's own part (pull_task.h, pull_map.h), with
//   kType, kFinishLine, kNilLine       the listing's type and its log lines
//   Error CheckDeps(const PullDeps*)   why "deps" cannot run it, if so
//   Result<Record> Decode(text)        the payload's record
//   std::vector<Error> UpsertAll(writer, records)  their rows, in order, as
//                                      RecordWriter's batch calls return them
//   kHasAfterStore                     whether the type has a step of its own
//   Error AfterStore(deps, record)     that step, once the row is committed;
//                                      an error ends the pull
template <typename Record>
struct PullerTraits;

// Pulls one resource type: one listing per command, each record decoded,
// kept when it is this robot's, upserted by UUID, then given to the type's
// own step.
template <typename Record>
class ResourcePuller final : public PullCommand {
 public:
  using Traits = PullerTraits<Record>;

  // An empty prototype; "deps" may be null only in tests of the commands.
  explicit ResourcePuller(std::shared_ptr<const PullDeps> deps = nullptr)
      : PullCommand("", nullptr), deps_(std::move(deps)) {}
  ResourcePuller(std::shared_ptr<const PullDeps> deps, std::string key, WatchEventPtr event)
      : PullCommand(std::move(key), std::move(event)), deps_(std::move(deps)) {}

  Error GetResource() const override {
    if (Error err = Traits::CheckDeps(deps_.get())) return err;
    const PullDeps& deps = *deps_;
    std::vector<Record> kept;
    const PullerSettings settings{
        Traits::kType, Traits::kFinishLine,
        [&](const std::string& msg_pack, const std::string& robot_id) -> Result<RecordOutcome> {
          Result<std::optional<Record>> record =
              DecodeKept<Record>(msg_pack, robot_id, &Traits::Decode, Traits::kNilLine);
          if (!record.ok()) return {RecordOutcome::kSkipped, record.error};
          if (!record.value) return {RecordOutcome::kSkipped, Error::Ok()};
          kept.push_back(std::move(*record.value));
          return {RecordOutcome::kStored, Error::Ok()};
        },
        [&](RecordWriter& writer) {
          const std::vector<Error> errors = Traits::UpsertAll(writer, kept);
          std::function<AfterCommit(Record&)> then;
          if constexpr (Traits::kHasAfterStore) {
            then = [&deps](Record& r) -> AfterCommit {
              return [&deps, record = std::move(r)] { return Traits::AfterStore(deps, record); };
            };
          }
          std::vector<Written> written = WrittenRecords(kept, errors, then);
          kept.clear();
          return written;
        }};
    return RunResourceStream(deps, event().get(), settings);
  }

 protected:
  PullCommandPtr Make(std::string key, WatchEventPtr event) const override {
    return std::make_shared<ResourcePuller>(deps_, std::move(key), std::move(event));
  }

 private:
  const std::shared_ptr<const PullDeps> deps_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_PULLER_H_
