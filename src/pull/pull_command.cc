#include "pull/pull_command.h"

#include "log/log.h"

namespace robotsync {
namespace {

const std::string kEmpty;

}  // namespace

const std::string& PullCommand::GetUuid() const { return event_ ? event_->uuid() : kEmpty; }

Result<PullCommandPtr> PullCommand::InitFromEvent(const std::string& key,
                                                  WatchEventPtr event) const {
  if (!event) return {nullptr, Error("event is nil")};
  return {Make(key, std::move(event)), Error::Ok()};
}

PullCommandPtr PullCommand::InitToFullType(const std::string& key) const {
  auto event = std::make_shared<WatchEvent>();
  event->set_eventtype(robot_api_server::EventFullUpdate);
  return Make(key, std::move(event));
}

bool PullCommand::IsFullUpdate() const {
  return GetUuid().empty() ||
         (event_ && event_->eventtype() == robot_api_server::EventFullUpdate);
}

std::string PullCommandKeyForTable(const std::string& table) {
  return table == kWorkMapTable ? kWorkMapKey : kCronTaskKey;
}

Result<PullCommandPtr> NewPullCommand(const PullCommandRegistry& registry, WatchEventPtr event) {
  const std::string key = PullCommandKeyForTable(event ? event->table() : kEmpty);
  auto it = registry.find(key);
  if (it == registry.end()) return {nullptr, Error("faile to get pull resource instance")};
  return it->second->InitFromEvent(key, std::move(event));
}

std::vector<PullCommandPtr> NewAllTypePullCommands(const PullCommandRegistry& registry) {
  std::vector<PullCommandPtr> commands;
  for (const auto& [key, prototype] : registry) commands.push_back(prototype->InitToFullType(key));
  return commands;
}

std::string ToLogText(const PullCommand& command) {
  return log::Sprintf("{type: %q uuid: %q}", command.GetType(), command.GetUuid());
}

}  // namespace robotsync
