/*
 * Checks how change events become pull commands and how both are printed in log lines. The tests
 * build events in memory, pass them through the factory functions with a shared registry of
 * prototypes, and look at the resulting key, concrete type, uuid and full-update flag. No pull is
 * run. The event printer is compared with the protobuf library's own output, first on chosen cases
 * and then on pseudo-random events.
 */
#include "pull/pull_command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>

#include "log/format.h"

#include "pull/pull_map.h"
#include "pull/pull_registry.h"
#include "pull/pull_task.h"

namespace robotsync {
namespace {

using robot_api_server::EventType;

// Built on first use and shared by the tests, which works because making a command leaves its
// prototype unchanged. The null argument is enough since GetResource is not called here.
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
  // The match is byte for byte, so upper case, a trailing space and a trailing zero byte each fall
  // through to the cron task key. The last entry passes the length 15, 14 letters plus the zero,
  // because a plain literal would end at the zero and equal the first entry.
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
    // The key alone does not show which prototype made the command, so the concrete class is
    // checked as well.
    EXPECT_EQ(dynamic_cast<const PullMapResource*>(cmd.value.get()) != nullptr, c.want_map);
    EXPECT_EQ(dynamic_cast<const PullTaskResource*>(cmd.value.get()) != nullptr, !c.want_map);
  }
}

TEST(NewPullCommandTest, AbsentEventAndMissingType) {
  // A null event counts as an empty table, which selects the cron task key. That key is
  // registered, so the error comes from InitFromEvent and not from the lookup.
  Result<PullCommandPtr> cmd = NewPullCommand(TestRegistry(), nullptr);
  EXPECT_EQ(cmd.error.text(), "event is nil");
  EXPECT_EQ(cmd.value, nullptr);

  // Table "x" selects the cron task key, which this registry lacks, so the lookup itself fails.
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
  // With uuid "A" only type 1, EventFullUpdate, is a full update; the unrelated types 0 and 3 act
  // like the incremental 2. With an empty uuid the type no longer matters.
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
  // The spaces and the capital letters would reveal any trimming or case folding on the way from
  // event to command.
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
    // A prototype that took over an event or a key would leak it into later tests, since the
    // registry is shared.
    EXPECT_EQ(prototype->event(), nullptr);
    EXPECT_EQ(prototype->GetType(), "");
  }
}

TEST(NewAllTypePullCommandsTest, OneFullUpdatePerKey) {
  const auto& registry = TestRegistry();
  const std::vector<PullCommandPtr> all = NewAllTypePullCommands(registry);
  // Fatal on a wrong count; together with the set compared below, two commands and two distinct
  // keys mean one command per key.
  ASSERT_EQ(all.size(), 2u);
  std::set<std::string> keys;
  for (const PullCommandPtr& cmd : all) {
    keys.insert(cmd->GetType());
    EXPECT_TRUE(cmd->IsFullUpdate());
    EXPECT_EQ(cmd->GetUuid(), "");
    // Must be fatal, because the next lines dereference the event.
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
  // Formatting the shared pointer with %v has to give the text of the command it points to, not an
  // address.
  EXPECT_EQ(log::Sprintf("%v", cmd.value), R"({type: "ROBOT.work_map" uuid: "u1"})");
  EXPECT_EQ(log::Sprintf("%v", cmd.value->event()),
            R"(eventType: EventIncrementalUpdate table: "cloud_work_map" uuid: "u1")");
}

// An event's text in log lines is what the protobuf library prints for it.
TEST(PullCommandTest, EventTextIsTheLibrarysShortForm) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*fill)(WatchEvent&);
  };
  const Case cases[] = {
      {"nothing set", [](WatchEvent&) {}},
      {"every field",
       [](WatchEvent& e) {
         e.set_seq(7);
         e.set_eventtype(robot_api_server::EventIncrementalUpdate);
         e.set_timestamp(1700000000);
         e.set_action(robot_api_server::ActionInsert);
         e.set_schema("ROBOT");
         e.set_table("cloud_work_map");
         e.set_uuid("00000000-0000-4000-8000-000000000001");
         e.set_robot_id("robot-1");
       }},
      {"extreme numbers",
       [](WatchEvent& e) {
         e.set_seq(std::numeric_limits<int64_t>::min());
         e.set_timestamp(std::numeric_limits<int64_t>::max());
       }},
      {"enumerations without a name",
       [](WatchEvent& e) {
         // Values without a name must print as numbers, 99 and -3, which is the printer's fallback
         // when the name lookup gives an empty string.
         e.set_eventtype(static_cast<robot_api_server::EventType>(99));
         e.set_action(static_cast<robot_api_server::ActionType>(-3));
       }},
      {"text to escape",
       [](WatchEvent& e) {
         e.set_table("a\"b'c\\d\ne\rf\tg");
         // The length 12 keeps the text beyond the zero byte. The literal is split after \x07
         // because the letters "de" that follow are hex digits and would be read as part of the
         // escape.
         e.set_uuid(std::string("nul\0bel\x07" "del\x7f", 12));
         e.set_schema("caf\xc3\xa9 \xe2\x9c\x93");
       }},
      {"a field this service does not know",
       [](WatchEvent& e) {
         // Field 9, a varint of 5, as a newer server might send.
         ASSERT_TRUE(e.MergeFromString(std::string("\x08\x01\x48\x05", 4)));
       }},
  };
  for (const Case& c : cases) {
    WatchEvent e;
    c.fill(e);
    EXPECT_EQ(robot_api_server::ToLogText(e), e.ShortDebugString()) << c.name;
  }
  // Any bytes in the text fields.
  std::mt19937 rng(20261217);
  // Zero to five bytes of any value, so that empty fields, which are left out of the text, and
  // invalid UTF-8 both occur. The generator's fixed seed makes a failing event number
  // reproducible.
  auto bytes = [&] {
    std::string s(rng() % 6, '\0');
    for (char& ch : s) ch = static_cast<char>(rng() % 256);
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    WatchEvent e;
    // Shifts the 32-bit draw by 2^30, giving -1073741824 to 3221225471, so that both signs and
    // values beyond 32-bit signed range are printed.
    e.set_seq(static_cast<int64_t>(rng()) - (1 << 30));
    e.set_eventtype(static_cast<robot_api_server::EventType>(rng() % 5));
    e.set_action(static_cast<robot_api_server::ActionType>(rng() % 5));
    e.set_table(bytes());
    e.set_uuid(bytes());
    e.set_robot_id(bytes());
    ASSERT_EQ(robot_api_server::ToLogText(e), e.ShortDebugString()) << "event " << i;
  }
}

}  // namespace
}  // namespace robotsync
