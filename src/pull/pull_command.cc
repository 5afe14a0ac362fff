#include "pull/pull_command.h"

#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>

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

namespace robot_api_server {

std::string ToLogText(const WatchEvent& event) {
  // Fields the service does not know are printed only by the library. An
  // event without any shares the library's one empty set, which is only
  // compared by address here, never read: the library makes it lazily, in
  // code the thread sanitizer does not see.
  const google::protobuf::UnknownFieldSet& unknown = event.GetReflection()->GetUnknownFields(event);
  if (&unknown != &google::protobuf::UnknownFieldSet::default_instance() && !unknown.empty()) {
    return event.ShortDebugString();
  }
  // Set fields in number order, "name: value", one space apart; text
  // C-escaped and quoted, an enumeration by its name or else its number.
  std::string out;
  out.reserve(192);
  auto field = [&](const char* name) -> std::string& {
    if (!out.empty()) out += ' ';
    out += name;
    out += ": ";
    return out;
  };
  auto number = [&](const char* name, int64_t value) {
    if (value != 0) field(name) += std::to_string(value);
  };
  auto enumeration = [&](const char* name, int value, const std::string& value_name) {
    if (value != 0) field(name) += value_name.empty() ? std::to_string(value) : value_name;
  };
  auto text = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    field(name) += '"';
    google::protobuf::CEscapeAndAppend(value, &out);
    out += '"';
  };
  number("seq", event.seq());
  enumeration("eventType", event.eventtype(), EventType_Name(event.eventtype()));
  number("timestamp", event.timestamp());
  enumeration("action", event.action(), ActionType_Name(event.action()));
  text("schema", event.schema());
  text("table", event.table());
  text("uuid", event.uuid());
  text("robot_id", event.robot_id());
  return out;
}

}  // namespace robot_api_server
