#include "pull/pull_command.h"

#include <gtest/gtest.h>

#include <set>

#include "log/format.h"

#include "pull/pull_map.h"
#include "pull/pull_registry.h"
#include "pull/pull_task.h"

namespace robotsync {
namespace {

using robot_api_server::EventType;

const PullCommandRegistry& TestRegistry() {
  static const PullCommandRegistry registry = MakePullCommandRegistry(nullptr);
  return registry;
}

WatchEventPtr Event(const std::string& table, EventType type, const std::string& uuid) {
  auto e = std::make_shared<WatchEvent>();
  e->set_table(table);
  e->set_eventtype(type);
  e->set_uuid(uuid);
  return e;
}

TEST(NewPullCommandTest, TableSelectsTheCommandType) {
  struct Case {
    std::string table;
    const char* want_key;
    bool want_map;
  };
  const Case cases[] = {
      {"cloud_work_map", "ROBOT.work_map", true},
      {"CLOUD_WORK_MAP", "ROBOT.cron_task", false},
      {"cloud_work_map ", "ROBOT.cron_task", false},
      {"cloud_cron_task", "ROBOT.cron_task", false},
      {"anything", "ROBOT.cron_task", false},
      {"", "ROBOT.cron_task", false},
      {std::string("cloud_work_map\0", 15), "ROBOT.cron_task", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Result<PullCommandPtr> cmd =
        NewPullCommand(TestRegistry(), Event(c.table, robot_api_server::EventIncrementalUpdate, "U"));
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd.value->GetType(), c.want_key);
    EXPECT_EQ(dynamic_cast<const PullMapResource*>(cmd.value.get()) != nullptr, c.want_map);
    EXPECT_EQ(dynamic_cast<const PullTaskResource*>(cmd.value.get()) != nullptr, !c.want_map);
  }
}

TEST(NewPullCommandTest, AbsentEventAndMissingType) {
  Result<PullCommandPtr> cmd = NewPullCommand(TestRegistry(), nullptr);
  EXPECT_EQ(cmd.error.text(), "event is nil");
  EXPECT_EQ(cmd.value, nullptr);

  const PullCommandRegistry only_maps = {{kWorkMapKey, std::make_shared<PullMapResource>()}};
  cmd = NewPullCommand(only_maps, Event("x", robot_api_server::EventIncrementalUpdate, "U"));
  EXPECT_EQ(cmd.error.text(), "faile to get pull resource instance");
}

TEST(PullCommandTest, IsFullUpdate) {
  struct Case {
    int type;
    const char* uuid;
    bool want;
  };
  const Case cases[] = {
      {2, "A", false}, {2, "", true}, {1, "A", true}, {1, "", true},
      {3, "A", false}, {0, "A", false}, {3, "", true}, {0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " uuid '" << c.uuid << "'");
    Result<PullCommandPtr> cmd = NewPullCommand(
        TestRegistry(), Event("cloud_work_map", static_cast<EventType>(c.type), c.uuid));
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd.value->IsFullUpdate(), c.want);
  }
}

TEST(PullCommandTest, CommandsAreDistinctAndPrototypesStayEmpty) {
  const auto& registry = TestRegistry();
  auto a = NewPullCommand(registry, Event("cloud_work_map", robot_api_server::EventIncrementalUpdate,
                                          " Upper-A "));
  auto b = NewPullCommand(registry, Event("cloud_work_map", robot_api_server::EventIncrementalUpdate,
                                          "b"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Making "b" must not have changed "a" through shared state.
  EXPECT_EQ(a.value->GetUuid(), " Upper-A ") << "the uuid is kept as received";
  EXPECT_EQ(b.value->GetUuid(), "b");
  for (const auto& [key, prototype] : registry) {
    SCOPED_TRACE(key);
    EXPECT_NE(prototype.get(), a.value.get()) << "a command is its prototype";
    EXPECT_NE(prototype.get(), b.value.get()) << "a command is its prototype";
    EXPECT_EQ(prototype->event(), nullptr);
    EXPECT_EQ(prototype->GetType(), "");
  }
}

TEST(NewAllTypePullCommandsTest, OneFullUpdatePerKey) {
  const auto& registry = TestRegistry();
  const std::vector<PullCommandPtr> all = NewAllTypePullCommands(registry);
  ASSERT_EQ(all.size(), 2u);
  std::set<std::string> keys;
  for (const PullCommandPtr& cmd : all) {
    keys.insert(cmd->GetType());
    EXPECT_TRUE(cmd->IsFullUpdate());
    EXPECT_EQ(cmd->GetUuid(), "");
    ASSERT_NE(cmd->event(), nullptr);
    EXPECT_EQ(cmd->event()->eventtype(), robot_api_server::EventFullUpdate);
    EXPECT_EQ(cmd->event()->seq(), 0);
    EXPECT_EQ(cmd->event()->table(), "");
  }
  EXPECT_EQ(keys, (std::set<std::string>{"ROBOT.work_map", "ROBOT.cron_task"}));
  for (const auto& [key, prototype] : registry) EXPECT_EQ(prototype->event(), nullptr);
}

TEST(PullCommandTest, TextFormIsOneLine) {
  auto cmd = NewPullCommand(TestRegistry(),
                            Event("cloud_work_map", robot_api_server::EventIncrementalUpdate, "u1"));
  EXPECT_EQ(ToLogText(*cmd.value), R"({type: "ROBOT.work_map" uuid: "u1"})");
  EXPECT_EQ(log::Sprintf("%v", cmd.value), R"({type: "ROBOT.work_map" uuid: "u1"})");
  EXPECT_EQ(log::Sprintf("%v", cmd.value->event()),
            R"(eventType: EventIncrementalUpdate table: "cloud_work_map" uuid: "u1")");
}

}  // namespace
}  // namespace robotsync
