#include "s3/s3_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_certs.h"

namespace robotsync::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(S3ConfigTest, DefaultsAndSettingsFile) {
  Result<Settings> d = NewConfig("");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.Bucket, "bucket001");
  EXPECT_EQ(d.value.AccessKey, "");
  EXPECT_EQ(d.value.Endpoint, "");
  EXPECT_TRUE(d.value.DisableSSL);
  EXPECT_EQ(d.value.MaxObjectSize, int64_t{256} << 20);
  EXPECT_EQ(d.value.DownloadTimeout, std::chrono::seconds(600));
  EXPECT_TRUE(d.value.CheckMD5);
  EXPECT_EQ(d.value.MaxBytesPerSecond, 0) << "no cap";
  EXPECT_TRUE(d.value.BandwidthSchedule.empty()) << "no timetable";

  const testing::TempDir temp("s3-config");
  const std::string& dir = temp.path();
  std::ofstream(dir + "/s3.json")
      << R"({"accesskey": "AK", "SecretKey": "SK", "Endpoint": "e:1", "Bucket": "b",
            "DisableSSL": false, "Debug": true, "Other": 1, "MaxObjectSize": 1000,
            "downloadtimeout": 30, "CheckMD5": false, "MaxBytesPerSecond": 2097152,
            "BandwidthSchedule": "08:00,512k 23:00,off"})";
  Result<Settings> f = NewConfig(dir + "/s3.json");
  ASSERT_TRUE(f.ok()) << f.error.text();
  EXPECT_EQ(f.value.AccessKey, "AK");
  EXPECT_EQ(f.value.SecretKey, "SK");
  EXPECT_EQ(f.value.Endpoint, "e:1");
  EXPECT_EQ(f.value.Bucket, "b");
  EXPECT_TRUE(f.value.DisableSSL);
  EXPECT_EQ(f.value.MaxObjectSize, 1000);
  EXPECT_EQ(f.value.DownloadTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(f.value.CheckMD5);
  EXPECT_EQ(f.value.MaxBytesPerSecond, 2097152);
  EXPECT_EQ(f.value.BandwidthSchedule.LowestCap(), 512 * 1024);

  Result<Settings> missing = LoadSettings(dir + "/missing.json");
  EXPECT_EQ(missing.error.text(),
            "load config conf failed: open " + dir + "/missing.json: No such file or directory");
}

// A malformed settings file is an error that names the file and the fault,
// never a crash and never the file's text (the secret key is in it).
TEST(S3ConfigTest, MalformedSettingsNameTheFaultNotTheContent) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"SecretKey": "TOP-SECRET-KEY", "AccessKey": 5})", "AccessKey is not a string"},
      {R"({"SecretKey": "TOP-SECRET-KEY",, })", "invalid JSON at byte 32"},
      {R"({"SecretKey": "TOP-SECRET-KEY)", "invalid JSON at byte"},
      {R"(["TOP-SECRET-KEY"])", "the settings are not a JSON object"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "Debug": "yes"})", "Debug is not a boolean"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "CheckMD5": 0})", "CheckMD5 is not a boolean"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "MaxObjectSize": -1})",
       "MaxObjectSize is not a positive whole number"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "DownloadTimeout": 1.5})",
       "DownloadTimeout is not a positive whole number of seconds"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "MaxBytesPerSecond": -1})",
       "MaxBytesPerSecond is not a whole number of bytes, 0 or more"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "MaxBytesPerSecond": "2M"})",
       "MaxBytesPerSecond is not a whole number of bytes, 0 or more"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "BandwidthSchedule": 512})",
       "BandwidthSchedule is not a string"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "BandwidthSchedule": "08:00,512k 12:00,10X"})",
       "BandwidthSchedule: slot 2 of 2: the rate is not a rate"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "BandwidthSchedule": "08:00,TOP-SECRET-KEY"})",
       "BandwidthSchedule: slot 1 of 1: the rate is not a rate"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "MaxObjectSize": 18446744073709551615})",
       "MaxObjectSize is not a positive whole number"},
      // Too large for any number type: the JSON reader's own error would
      // quote it, and it is not a syntax error.
      {R"({"SecretKey": "TOP-SECRET-KEY", "MaxObjectSize": 1e999})", "a number is out of range"},
      {R"({"SecretKey": "TOP-SECRET-KEY1e999"})" "\n" R"(99999999999999999999e3083)",
       "invalid JSON at byte"},
  };
  const testing::TempDir temp("s3-config");
  const std::string& dir = temp.path();
  const std::string path = dir + "/bad.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::ofstream(path, std::ios::trunc) << c.json;
    Result<Settings> r = NewConfig(path);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error.text(), ::testing::StartsWith("decode config file failed: " + path +
                                                      ", error: "));
    EXPECT_THAT(r.error.text(), HasSubstr(c.want));
    EXPECT_THAT(r.error.text(), Not(HasSubstr("TOP-SECRET")));
  }
}

}  // namespace
}  // namespace robotsync::s3
