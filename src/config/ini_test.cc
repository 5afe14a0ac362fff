/*
 * Runs IniFile over tables of small INI texts and checks the value found or the error text. Each
 * table case parses a string first and looks up a key afterwards, because a syntax error surfaces
 * in Parse while a bad %(name)s reference surfaces only in Value. The tables share one loop body
 * per test, so SCOPED_TRACE adds the case's name to a failure. Only the last test goes through
 * Load, with a path that does not exist.
 */
#include "config/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>

namespace robotsync {
namespace {

// One lookup in one text. A nullopt in "want" means that the lookup succeeds but finds no such
// key, which is not the same as an empty value: "k=" gives "", while asking for "Address" where
// the text says "address" gives nullopt.
struct ValueCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> want;
};

TEST(IniFileTest, SyntaxRules) {
  // The continuation case shows which blanks survive: the one before the backslash stays and those
  // that open the next line go, so "one " + "two" + "three" gives "one twothree". An inline "#"
  // needs no blank before it, hence "ab#cd" gives "ab".
  const ValueCase cases[] = {
      {"equals", "[s]\nk = v\n", "s", "k", "v"},
      {"colon", "[s]\nk: v", "s", "k", "v"},
      {"first separator wins", "[s]\nHost: 127.0.0.1:3306\n", "s", "Host", "127.0.0.1:3306"},
      {"equals before colon", "[s]\nk = a:b\n", "s", "k", "a:b"},
      {"indented lines", "  [s]\n\t k =  v  \n", "s", "k", "v"},
      {"comments", "# c\n; c\n[s]\n  # k = x\nk=v\n", "s", "k", "v"},
      {"inline comment #", "[s]\nPassword = ab#cd\n", "s", "Password", "ab"},
      {"inline comment ;", "[s]\nPassword = ab ;cd\n", "s", "Password", "ab"},
      {"back-quoted keeps # and ;", "[s]\nPassword = `a#b;c`\n", "s", "Password", "a#b;c"},
      {"back-quoted across lines", "[s]\nk = `one\ntwo`\nj=1", "s", "k", "one\ntwo"},
      {"triple-quoted across lines", "[s]\nk = \"\"\"a \"q\" #\n b\"\"\"\n", "s", "k",
       "a \"q\" #\n b"},
      {"continuation", "[s]\nk = one \\\n   two\\\n three\n", "s", "k", "one twothree"},
      {"double quotes stripped", "[s]\nk = \"v w\"\n", "s", "k", "v w"},
      {"single quotes stripped", "[s]\nk = 'v'\n", "s", "k", "v"},
      {"inner quote keeps quotes", "[s]\nk = \"a\"b\"\n", "s", "k", "\"a\"b\""},
      {"mismatched quotes kept", "[s]\nk = \"v'\n", "s", "k", "\"v'"},
      {"repeated key keeps last", "[s]\nk=1\nk=2\n", "s", "k", "2"},
      {"repeated section continues", "[s]\na=1\n[t]\n[s]\nb=2\n", "s", "a", "1"},
      {"names are case-sensitive", "[s]\naddress=x\n", "s", "Address", std::nullopt},
      {"section case-sensitive", "[Database]\nHost=x\n", "database", "Host", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
      {"default section", "k=d\n[s]\n", "DEFAULT", "k", "d"},
      {"name to last bracket", "[a]b]\nk=v\n", "a]b", "k", "v"},
      {"reference same section", "[s]\nhost=h\nAddress=%(host)s:1\n", "s", "Address", "h:1"},
      {"reference default", "host=d\n[s]\nAddress=%(host)s:1\n", "s", "Address", "d:1"},
      {"nested references", "[s]\na=%(b)s%(b)s\nb=<%(c)s>\nc=x\n", "s", "a", "<x><x>"},
      {"a reference used twice is no cycle", "[s]\na=%(b)s-%(c)s\nb=%(c)s\nc=1\n", "s", "a",
       "1-1"},
      {"unknown reference kept", "[s]\nk=%(nope)s and %(x)s\nx=1\n", "s", "k",
       "%(nope)s and 1"},
      {"empty value", "[s]\nk=\n", "s", "k", ""},
      {"CRLF line ends", "[s]\r\nk = v\r\n", "s", "k", "v"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IniFile> ini = IniFile::Parse(c.text);
    ASSERT_TRUE(ini.ok()) << ini.error.text();
    // The result has two layers: the outer error is for references that cannot be resolved, the
    // inner optional is empty when the key is not there.
    Result<std::optional<std::string>> value = ini.value.Value(c.section, c.key);
    ASSERT_TRUE(value.ok()) << value.error.text();
    EXPECT_EQ(value.value, c.want);
  }
}

// References that would never end, or grow without bound, are refused with
// the key's name instead of hanging the start.
TEST(IniFileTest, ReferencesThatCannotBeResolvedAreErrors) {
  // k120 is 120 references away from k0 and so over the limit of 99, while k90 is only 90 away and
  // resolves.
  std::string chain = "[s]\nk0=end\n";
  for (int i = 1; i <= 120; ++i) {
    chain += fmt::format("k{}=%(k{})s\n", i, i - 1);
  }
  // Each level doubles the 16 bytes of d0, so d10 has 16 * 1024 = 16384 bytes and d12 exactly
  // 65536. d40 would need 2^44 bytes, so the size has to be limited during the expansion, not
  // measured on the finished text.
  std::string doubling = "[s]\nd0=xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 40; ++i) {
    doubling += fmt::format("d{0}=%(d{1})s%(d{1})s\n", i, i - 1);
  }
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"doubling self reference", "[s]\nPassword = %(Password)s%(Password)s\n", "Password",
       "key \"Password\": reference cycle %(Password)s -> %(Password)s"},
      {"growing self reference", "[s]\nk=x%(k)s\n", "k", "key \"k\": reference cycle"},
      {"cycle through two keys", "[s]\na=%(b)s\nb=1%(a)s\n", "a",
       "key \"a\": reference cycle %(a)s -> %(b)s -> %(a)s"},
      {"cycle through the default section", "b=%(a)s\n[s]\na=%(b)s\n", "a",
       "reference cycle %(a)s -> %(b)s -> %(a)s"},
      {"nested past the limit", chain, "k120", "references nested more than 99 deep"},
      {"expanding past the size limit", doubling, "d40", "references expand to more than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IniFile> ini = IniFile::Parse(c.text);
    // Even a text with a cycle parses, as references stay as written until a key is looked up.
    ASSERT_TRUE(ini.ok()) << ini.error.text();
    Result<std::optional<std::string>> value = ini.value.Value("s", c.key);
    EXPECT_THAT(value.error.text(), ::testing::HasSubstr(c.want));
  }
  // Within the limits the same shapes resolve.
  Result<IniFile> ini = IniFile::Parse(chain + doubling);
  // Both texts begin with "[s]". A repeated section continues the earlier one, so joined they give
  // one section with both families of keys.
  ASSERT_TRUE(ini.ok());
  EXPECT_EQ(ini.value.Value("s", "k90").value, "end");
  EXPECT_EQ(ini.value.Value("s", "d10").value->size(), 16u << 10);
}

TEST(IniFileTest, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"header without ]", "[s]\nk=v\n[broken\n", "line 3: unclosed section header"},
      {"empty section name", "[]\n", "line 1: empty section name"},
      {"blank section name", "[  ]\n", "line 1: empty section name"},
      {"no separator", "[s]\n\njust words\n", "line 3: key line without"},
      {"empty key", "[s]\n = v\n", "line 2: empty key name"},
      {"unclosed literal", "[s]\nk=`abc\nmore\n", "line 2: value quoted with ` is never closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IniFile> ini = IniFile::Parse(c.text);
    ASSERT_FALSE(ini.ok());
    // A prefix match, so the line number has to lead the message.
    EXPECT_THAT(ini.error.text(), ::testing::StartsWith(c.want));
  }
}

TEST(IniFileTest, LoadReportsAMissingFile) {
  Result<IniFile> ini = IniFile::Load("/nonexistent/client.conf");
  ASSERT_FALSE(ini.ok());
  EXPECT_EQ(ini.error.text(), "open /nonexistent/client.conf: No such file or directory");
}

}  // namespace
}  // namespace robotsync
