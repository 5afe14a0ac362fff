/*
 * Runs ReadCredentials over a table of small directories, each filled by its case's own function
 * in a fresh temporary place. A case with no error text compares the database password and the S3
 * secret key; the others check the error's kind, the credential's name in its text, and that the
 * injected line is not quoted.
 */
#include "common/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CredentialsTest, EachIsReadWholeAndABadOneIsRefusedByName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::optional<std::string> db_password;
    std::optional<std::string> s3_secret_key;
    std::string error;  // empty: read
  };
  const auto put = [](const std::string& dir, const char* name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read; binary mode keeps the bytes as given.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  };
  const Case cases[] = {
      {"none given", [](const std::string&) {}, std::nullopt, std::nullopt, ""},
      {"as systemd-creds writes them, one newline at the end dropped",
       [&](const std::string& d) {
         put(d, "db-password", "p#w;d\n");
         put(d, "s3-secret-key", "s3cret");
       },
       "p#w;d", "s3cret", ""},
      {"an empty one is given, and empty", [&](const std::string& d) { put(d, "db-password", ""); },
       "", std::nullopt, ""},
      {"a line break inside", [&](const std::string& d) { put(d, "s3-secret-key", "a\nX-Injected: 1"); },
       std::nullopt, std::nullopt, "credential s3-secret-key holds a control character"},
      {"a FIFO in its place",
       [](const std::string& d) { ::mkfifo((d + "/db-password").c_str(), 0600); }, std::nullopt,
       std::nullopt, "credential db-password: read "},
      {"too long",
       [&](const std::string& d) {
         // One byte over the limit, the smallest size that must fail.
         put(d, "s3-access-key", std::string(kLargestCredential + 1, 'k'));
       },
       std::nullopt, std::nullopt, "credential s3-access-key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An array, not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char dir[] = "/tmp/credentials-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    c.make(dir);
    const Result<Credentials> r = ReadCredentials(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error.text();
      EXPECT_EQ(r.value.db_password, c.db_password);
      EXPECT_EQ(r.value.s3_secret_key, c.s3_secret_key);
    } else {
      EXPECT_TRUE(r.error.Is(ErrorKind::kBadSettings));
      EXPECT_THAT(r.error.text(), HasSubstr(c.error));
      EXPECT_THAT(r.error.text(), Not(HasSubstr("X-Injected"))) << "the secret quoted";
    }
    std::filesystem::remove_all(dir);
  }
  // An empty directory name means no credentials were handed over, which is a success.
  EXPECT_TRUE(ReadCredentials("").ok());
}

}  // namespace
}  // namespace robotsync
