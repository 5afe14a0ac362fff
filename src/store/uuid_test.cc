/*
 * Checks parsing against a table of accepted and refused texts, then the nil value and the fixed
 * bits of random identifiers. Accepted texts are judged by printing them again, so the parsing
 * test relies on String() as well as Parse().
 */
#include "store/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace robotsync {
namespace {

TEST(UuidTest, ParseForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string text;
    std::string want;  // canonical text, or the error
  };
  // The last four have an accepted length and fail later: "6ba7b8109-dad-..." has '9' where the
  // first hyphen belongs, while the 'g' and 'z' cases fail in digit decoding.
  const Case cases[] = {
      {canonical, canonical},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", canonical},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", canonical},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8]", canonical},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", canonical},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", canonical},
      {"6ba7b8109dad11d180b400c04fd430c8", canonical},
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b8109dad11d180b400c04fd430c", "invalid UUID length: 31"},
      {"urn:uuie:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuie:\""},
      {"urn\"uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn\\\"uuid:\""},
      {"6ba7b810+9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<UUID> u = UUID::Parse(c.text);
    EXPECT_EQ(u.ok() ? u.value.String() : u.error.text(), c.want);
  }
}

TEST(UuidTest, NilAndVersionFour) {
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const UUID u = UUID::NewV4();
    const std::string s = u.String();
    // s[14] is the high digit of byte 6 and s[19] that of byte 8, where top bits 10 leave 8, 9, a
    // or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  // With 122 random bits, a repeat in 100 draws is practically impossible.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace robotsync
