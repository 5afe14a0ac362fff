#ifndef ROBOT_SYNC_PULL_PULL_COMMAND_H_
#define ROBOT_SYNC_PULL_PULL_COMMAND_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brimcoil-canal.pb.h"
#include "common/error.h"

namespace robotsync {

using WatchEvent = robot_api_server::WatchEvent;
using WatchEventPtr = std::shared_ptr<const WatchEvent>;

inline constexpr const char* kWorkMapKey = "ROBOT.work_map";
inline constexpr const char* kCronTaskKey = "ROBOT.cron_task";
inline constexpr const char* kWorkMapTable = "cloud_work_map";

class PullCommand;
using PullCommandPtr = std::shared_ptr<const PullCommand>;

// One unit of work for the pull engine: bring one resource type up to date,
// whole (a full update) or for the one resource its event names.
// A command never changes once made, so it may be shared between threads.
class PullCommand {
 public:
  virtual ~PullCommand() = default;
  PullCommand(const PullCommand&) = delete;
  PullCommand& operator=(const PullCommand&) = delete;

  // Runs the pull. Called on the engine thread only; may block for as long
  // as the cloud's resource stream lasts.
  virtual Error GetResource() const = 0;

  // The registry key the command was made under.
  const std::string& GetType() const { return key_; }
  // The event's uuid exactly as received; empty for a prototype.
  const std::string& GetUuid() const;

  // A new command of this command's type bound to "key" and "event".
  Result<PullCommandPtr> InitFromEvent(const std::string& key, WatchEventPtr event) const;
  // A new command of this type bound to "key" and a fresh full-update event.
  PullCommandPtr InitToFullType(const std::string& key) const;

  // True when the event carries no uuid or is a full update.
  bool IsFullUpdate() const;

  // Absent only in a registered prototype.
  const WatchEventPtr& event() const { return event_; }

 protected:
  PullCommand(std::string key, WatchEventPtr event)
      : key_(std::move(key)), event_(std::move(event)) {}

  // Makes a command of the concrete type, sharing this one's dependencies.
  virtual PullCommandPtr Make(std::string key, WatchEventPtr event) const = 0;

 private:
  const std::string key_;
  const WatchEventPtr event_;
};

// Type key → prototype. Filled before any thread starts; read-only after.
using PullCommandRegistry = std::map<std::string, PullCommandPtr>;

// "ROBOT.work_map" for the table "cloud_work_map" (byte for byte), else
// "ROBOT.cron_task". An absent event counts as an empty table.
std::string PullCommandKeyForTable(const std::string& table);

Result<PullCommandPtr> NewPullCommand(const PullCommandRegistry& registry, WatchEventPtr event);
// One full-update command per registered key.
std::vector<PullCommandPtr> NewAllTypePullCommands(const PullCommandRegistry& registry);

// '{type: "ROBOT.work_map" uuid: "..."}', for log lines.
std::string ToLogText(const PullCommand& command);

}  // namespace robotsync

namespace robot_api_server {

// The event's text in log lines, byte for byte what its ShortDebugString
// gives, without the reflection behind that: every update event is logged
// twice, once as received and once as handed to the engine.
std::string ToLogText(const WatchEvent& event);

}  // namespace robot_api_server

#endif  // ROBOT_SYNC_PULL_PULL_COMMAND_H_
