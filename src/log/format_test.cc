/*
 * Checks the text forms through Sprintf, Sprint and Quote, and CountVerbs at compile time. Formats
 * written as literals have to match their values or the test does not build, so the mismatch marks
 * are reached through RuntimeFormat.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <memory>

namespace robotsync::log {
namespace {

struct Proto {  // stands in for a protocol-buffers message
  std::string ShortDebugString() const { return "seq: 42 eventType: EventFullUpdate"; }
};

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("%d [%s] %s %v:%v\n", 3, "INFO", "msg", "/a/b.cc", 12),
            "3 [INFO] msg /a/b.cc:12\n");
  EXPECT_EQ(Sprintf("100%% %v", true), "100% true");
  EXPECT_EQ(Sprintf("invalid urn prefix: %q", "urn:uuie:"), "invalid urn prefix: \"urn:uuie:\"");
  EXPECT_EQ(Sprintf("err: %v", Error("boom")), "err: boom");
  // This value does not fit in 32 bits, so a narrowing on the way would show.
  EXPECT_EQ(Sprintf("%v", -62135596800LL), "-62135596800");
  // Only a format made at run time can disagree with its values.
  EXPECT_EQ(Sprintf(RuntimeFormat{"a %d b %d"}, 1), "a 1 b %!d(MISSING)");
  EXPECT_EQ(Sprintf(RuntimeFormat{"a"}, 1), "a%!(EXTRA 1)");
}

// What the compile-time check counts.
static_assert(CountVerbs("") == 0);
static_assert(CountVerbs("100%% done") == 0);
static_assert(CountVerbs("%d [%s] %q %v") == 4);
// The first two characters are a literal percent; the scan goes on at the third, which starts %d.
static_assert(CountVerbs("%%%d") == 1);
static_assert(CountVerbs("ends with %") == 0);

TEST(SprintfTest, MessagesPointersAndAbsentValues) {
  EXPECT_EQ(Sprintf("recv event:%v", Proto{}), "recv event:seq: 42 eventType: EventFullUpdate");
  auto event = std::make_shared<Proto>();
  // MakeLogArg dereferences the pointer and formats the message behind it; a null pointer is
  // caught before that step.
  EXPECT_EQ(Sprintf("%v", event), "seq: 42 eventType: EventFullUpdate");
  std::shared_ptr<Proto> none;
  EXPECT_EQ(Sprintf("event is %v", none), "event is <nil>");
}

TEST(QuoteTest, EscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");  // valid UTF-8 stays
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
}

TEST(SprintTest, BlankOnlyBetweenTwoNonTexts) {
  // got is computed while the table is built. Error values count as non-texts, so two of them get
  // a blank between.
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Sprint("index is:", 0, ",total is:", 3), "index is:0,total is:3"},
      {Sprint(1, 2, "x", 3, 4), "1 2x3 4"},
      {Sprint("a", "b"), "ab"},
      {Sprint(Error("e1"), Error("e2")), "e1 e2"},
      {Sprint(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace robotsync::log
