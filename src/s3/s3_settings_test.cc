/*
 * Checks the object-storage settings at three depths: parsing a text, loading a file, and
 * remembering a file that has not changed. Most cases write a small JSON file into a temporary
 * directory, pass its path to NewConfig and compare the fields or the error text. SettingsFile is
 * given CountedRead as its reader, so the shared counter tells a fresh read from a remembered
 * answer. That counter has to be set to zero before the calls it is to count.
 */
#include "s3/s3_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_certs.h"

namespace robotsync::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(S3ConfigTest, DefaultsAndSettingsFile) {
  // With an empty path no file is opened: the bucket is filled in by NewConfig itself, the other
  // values are the member initializers of Settings.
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
  // The keys "accesskey" and "downloadtimeout" are in lower case on purpose, as keys match
  // whatever their case, and "Other" shows that an unknown key is passed over. The temporary
  // stream is closed at the end of the statement, so the text is on disk before NewConfig reads
  // it.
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
  // The file says false, but NewConfig sets the member to true after loading.
  EXPECT_TRUE(f.value.DisableSSL);
  EXPECT_EQ(f.value.MaxObjectSize, 1000);
  EXPECT_EQ(f.value.DownloadTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(f.value.CheckMD5);
  EXPECT_EQ(f.value.MaxBytesPerSecond, 2097152);
  // 512k counts in units of 1024, so the cap is 524288 bytes; the "off" slot from 23:00 is no cap
  // and does not pull the lowest down to 0.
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
  // Positions count from 1: in the second case the opening brace is byte 1, the key ends at 12,
  // the value at 30, the first comma is 31 and the stray one 32. The numbers sit at the edges:
  // 18446744073709551615 fits uint64_t but not int64_t, and 604801 is one second over 7 * 24 *
  // 3600. 9223372036854775807 passes the integer checks and is stopped only by the limit on the
  // timeout.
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
      // Every value that goes into a request is checked as it enters; a
      // CR LF would add headers of its own.
      {R"({"AccessKey": "TOP-SECRET\r\nX-Injected: 1"})", "AccessKey holds a control character"},
      {R"({"SecretKey": "TOP-SECRET\u0000"})", "SecretKey holds a control character"},
      {R"({"Endpoint": "TOP-SECRET.example\n:9000"})", "Endpoint holds a control character"},
      {R"({"Bucket": "TOP-SECRET\t"})", "Bucket holds a control character"},
      {R"({"Bucket": "TOP-SECRET\u007f"})", "Bucket holds a control character"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "DownloadTimeout": 9223372036854775807})",
       "DownloadTimeout is more than 604800 seconds (7 days)"},
      {R"({"SecretKey": "TOP-SECRET-KEY", "DownloadTimeout": 604801})",
       "DownloadTimeout is more than 604800 seconds (7 days)"},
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
    // Every case carries this marker somewhere in its JSON, so an error that quoted any of it
    // would show here.
    EXPECT_THAT(r.error.text(), Not(HasSubstr("TOP-SECRET")));
  }
}

// A global, because SettingsFile::Reader is a plain function pointer and a lambda that captures a
// local counter would not convert to one.
int reads = 0;
Result<Settings> CountedRead(const std::string& path) {
  ++reads;
  return NewConfig(path);
}

// The settings file is read again only when it changed, and whatever is
// put in its place (a FIFO with no writer, a device) is refused at once,
// without a wait; once a good file is back, it is used.
// The parser reads every key the documentation lists: each refuses a value
// of the wrong JSON type, naming itself.
TEST(S3ConfigTest, EveryListedKeyIsRead) {
  for (const char* key : kSettingsKeys) {
    SCOPED_TRACE(key);
    // An array is neither string, boolean nor integer, so one value is wrong for every key. A key
    // the parser did not look up would be ignored like an unknown one, and the parse would
    // succeed.
    const Result<Settings> r = ParseSettings(std::string("{\"") + key + "\": [1]}", "s3.json");
    EXPECT_TRUE(r.error.Is(ErrorKind::kBadSettings));
    EXPECT_THAT(r.error.text(), ::testing::HasSubstr(key));
  }
}

TEST(SettingsFileTest, ReadWhenChangedAndRefusedWithoutAWait) {
  const testing::TempDir temp("s3-settings-file");
  const std::string path = temp.path() + "/s3.json";
  const std::string good = R"({"Endpoint": "e:1", "DownloadTimeout": 30})";
  std::ofstream(path) << good;
  reads = 0;
  SettingsFile file(path, CountedRead);
  // The first call finds no remembered identity and reads; the next two find the same identity and
  // return the stored result.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(file.Current().ok());
  EXPECT_EQ(reads, 1) << "read again though unchanged";

  // A rename over it, as an editor saves.
  std::ofstream(path + ".new") << R"({"Endpoint": "e:2", "DownloadTimeout": 30})";
  // Both texts have the same length, so the size cannot give the change away. The new file existed
  // beside the old one and so has another inode, which does.
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(file.Current().value.Endpoint, "e:2");
  EXPECT_EQ(reads, 2);

  struct Case {
    const char* name;
    // Expects nothing at the path: mkfifo and create_symlink both fail on an existing name.
    std::function<void()> swap_in;
    std::string want;
  };
  const Case cases[] = {
      {"a FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "a FIFO, not a regular file"},
      {"a link to /dev/urandom", [&] { std::filesystem::create_symlink("/dev/urandom", path); },
       "a character device, not a regular file"},
      {"a file of 2 MiB", [&] {
         std::ofstream(path) << "{}";
         // Grows the two-byte file to 2 << 20 = 2097152 bytes, twice the limit; it is refused for
         // its size, before its content is parsed.
         std::filesystem::resize_file(path, 2 << 20);
       },
       "2097152 bytes, more than the 1048576 such a file may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the symlink this removes the link, not the device it points to.
    std::filesystem::remove(path);
    c.swap_in();
    // Leaves out the read of the good file that ended the previous round.
    reads = 0;
    for (int i = 0; i < 3; ++i) {
      const Result<Settings> r = file.Current();
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error.text(), HasSubstr(c.want));
    }
    // The failed result is stored with the file's identity just as a good one is, so calls two and
    // three repeat the error from memory.
    EXPECT_EQ(reads, 1) << "one refusal, not one read per download";
    std::filesystem::remove(path);
    std::ofstream(path) << good;
    EXPECT_TRUE(file.Current().ok()) << "the good file back is used";
  }
}

}  // namespace
}  // namespace robotsync::s3
