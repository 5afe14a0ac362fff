/*
 * Checks how JSON payloads become CronTask and WorkMap records, and which error text a bad one
 * gives. A table of cases runs through DecodeCronTask, each ending in a field check or an expected
 * piece of the error. Further tests cover parse errors, which must not quote the payload, and the
 * work map decoder. The last pins down which zero the store's updates skip, since they leave out
 * fields for which IsZero holds.
 */
#include "store/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DecodeCronTaskTest, Payloads) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: decodes
    // Called only when error is empty, so the failing cases can pass nullptr.
    std::function<void(const CronTask&)> check;
  };
  // The range cases sit one past the limit: 2147483648 is 2^31, where int32 ends at 2147483647,
  // and 9223372036854775808 is 2^63, one more than int64 holds.
  const Case cases[] = {
      {"cron fills CronTime, cron_time ignored", R"({"cron": 5, "cron_time": 9})", "",
       [](const CronTask& t) { EXPECT_EQ(t.CronTime, 5); }},
      {"_ fills ID, id ignored", R"({"_": 7, "id": 9})", "",
       [](const CronTask& t) { EXPECT_EQ(t.ID, 7); }},
      {"keys in other letter cases", R"({"NAME": "n", "Robot_ID": "r", "Task_Type": 3, "UUID": "6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
       "", [](const CronTask& t) {
         EXPECT_EQ(t.Name, "n");
         EXPECT_EQ(t.RobotID, "r");
         EXPECT_EQ(t.Type, 3);
         EXPECT_EQ(t.UUID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
       }},
      {"exact key wins over other case", R"({"Name": "other", "name": "exact"})", "",
       [](const CronTask& t) { EXPECT_EQ(t.Name, "exact"); }},
      {"null and missing give zero", R"({"uuid": null, "name": null, "is_active": null})", "",
       [](const CronTask& t) {
         EXPECT_TRUE(t.UUID.IsNil());
         EXPECT_EQ(t.Name, "");
         EXPECT_EQ(t.IsActive, 0);
       }},
      {"unknown keys ignored", R"({"whatever": [1, {"a": 2}], "desc": "{\"k\":1}"})", "",
       [](const CronTask& t) { EXPECT_EQ(t.Desc, "{\"k\":1}"); }},
      {"integer with fraction", R"({"is_active": 1.5})", "cannot unmarshal number 1.5", nullptr},
      {"integer with exponent", R"({"cron": 1e3})", "cannot unmarshal number", nullptr},
      {"int32 out of range", R"({"user_id": 2147483648})", "out of range", nullptr},
      {"int64 out of range", R"({"cron": 9223372036854775808})", "out of range", nullptr},
      {"string for an integer", R"({"cron": "5"})", "cannot unmarshal string", nullptr},
      {"object for a text", R"({"desc": {"k": 1}})", "cannot unmarshal object", nullptr},
      {"empty uuid", R"({"uuid": ""})", "invalid UUID length: 0", nullptr},
      {"not an object", R"([1])", "cannot unmarshal array", nullptr},
      {"not JSON", R"({"a":)", "parse error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CronTask> r = DecodeCronTask(c.json);
    if (c.error.empty()) {
      // ASSERT leaves the whole test, so check never reads the value of a failed decode, but the
      // cases after it do not run either.
      ASSERT_TRUE(r.ok()) << r.error.text();
      c.check(r.value);
    } else {
      EXPECT_THAT(r.error.text(), HasSubstr(c.error));
    }
  }
}

// A parse error says where and what, never which bytes: they are the
// payload's, and may not be UTF-8.
TEST(DecodeCronTaskTest, ParseErrorsLeaveThePayloadOut) {
  // Each payload breaks the syntax differently: bytes that are not UTF-8 inside a string, a bare
  // word as a value, and a missing colon. All contain "abc", so finding it in the message shows
  // that payload text leaked.
  const std::string payloads[] = {"{\"name\": \"abc\xff\xfe\"}", "{\"name\": abc}",
                                  "{\"abc\" 1}"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    const Result<CronTask> r = DecodeCronTask(payload);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error.text(), HasSubstr("parse error at line 1, column "));
    EXPECT_THAT(r.error.text(), Not(HasSubstr("abc")));
    EXPECT_THAT(r.error.text(), Not(HasSubstr("last read")));
  }
  EXPECT_THAT(DecodeCronTask("{\"abc\" 1}").error.text(), HasSubstr("; expected ':'"));
}

TEST(DecodeWorkMapTest, Payloads) {
  Result<WorkMap> r = DecodeWorkMap(
      R"({"robot_id": "r1", "user_id": "u", "resolution": 0.05, "rotation": -0.0,
          "pre_map_id": "p", "zones": "[1]", "inuse_addr": "maps/a/map.pgm"})");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.UserID, "u");
  EXPECT_DOUBLE_EQ(r.value.Resolution, 0.05);
  EXPECT_EQ(r.value.PreMapID, "p");
  EXPECT_EQ(r.value.Zones, "[1]");
  EXPECT_EQ(r.value.InuseAddr, "maps/a/map.pgm");

  // Zones is a text field: the string "[1]" above is kept as it stands, while a real JSON array is
  // refused.
  EXPECT_THAT(DecodeWorkMap(R"({"zones": []})").error.text(), HasSubstr("cannot unmarshal array"));
  EXPECT_THAT(DecodeWorkMap(R"({"user_id": 5})").error.text(), HasSubstr("cannot unmarshal number"));
  EXPECT_THAT(DecodeWorkMap(R"({"resolution": "x"})").error.text(), HasSubstr("cannot unmarshal string"));
}

TEST(IsZeroTest, NegativeZeroCountsAsSet) {
  WorkMap m;
  // The null pointer only picks the record type by its static type.
  const auto fields = Fields(static_cast<const WorkMap*>(nullptr));
  const FieldDef<WorkMap>* rotation = nullptr;
  for (const auto& f : fields) {
    // The loop variable must be a reference: the pointer kept here has to point into fields, which
    // outlives the loop.
    if (std::string_view(f.column) == "rotation") rotation = &f;
  }
  ASSERT_NE(rotation, nullptr);
  m.Rotation = 0.0;
  EXPECT_TRUE(IsZero(m, *rotation));
  // -0.0 == 0.0 is true in C++, so a plain comparison with zero would fail here. Since updates
  // skip zero fields, a rotation of -0.0 is written while 0.0 leaves the column alone.
  m.Rotation = -0.0;
  EXPECT_FALSE(IsZero(m, *rotation));
}

}  // namespace
}  // namespace robotsync
