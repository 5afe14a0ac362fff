#include "s3/s3_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "file_access.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Endpoint() { return testing::SharedTestS3Endpoint(); }

Settings TestConfig(const std::string& endpoint = Endpoint(), const std::string& bucket = "bucket001") {
  return Settings{"S3RVER", "S3RVER", endpoint, bucket, true};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Puts an object on the test S3 server with the curl command.
void Upload(const std::string& key, const std::string& content, const std::string& dir) {
  std::string encoded;
  for (char c : key) {
    if (c == ' ') {
      encoded += "%20";
    } else if (c == '+') {
      encoded += "%2B";
    } else {
      encoded += c;
    }
  }
  const std::string file = dir + "/upload.bin";
  std::ofstream(file, std::ios::binary) << content;
  const std::string cmd = "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER "
                          "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " + file + " 'http://" +
                          Endpoint() + "/bucket001/" + encoded + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A one-shot HTTP server of the test's own: records the request head and
// answers with a canned response, then closes.
class CannedServer {
 public:
  // With "hold_open" the server sends the response and then keeps the
  // connection open, silent, until the client closes it.
  explicit CannedServer(std::string response, bool hold_open = false)
      : response_(std::move(response)), hold_open_(hold_open) {
    fd_ = testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++connections_;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = head;
    }
    [[maybe_unused]] auto w = ::write(c, response_.data(), response_.size());
    while (hold_open_ && ::read(c, buf, sizeof(buf)) > 0) {
    }
    ::close(c);
  }

  const std::string response_;
  const bool hold_open_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// An HTTP server of the test's own that answers requests in turn with
// "responses", over as many connections as the client opens one after
// another, and counts the connections.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> responses)
      : responses_(std::move(responses)) {
    fd_ = testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (const int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void Serve() {
    size_t next = 0;
    while (next < responses_.size()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      ++connections_;
      std::string in;
      char buf[4096];
      while (next < responses_.size()) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof(buf));
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          continue;
        }
        in.erase(0, end + 4);
        const std::string& out = responses_[next++];
        [[maybe_unused]] auto w = ::write(c, out.data(), out.size());
      }
      conn_ = -1;
      ::close(c);
    }
  }

  const std::vector<std::string> responses_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class S3ClientTest : public ::testing::Test {
 protected:
  S3ClientTest() : dir_(testing::MakeTempDir("s3-test")) {
    std::random_device rd;
    prefix_ = fmt::format("t{}/", rd());
  }
  ~S3ClientTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
  std::string prefix_;
};

TEST_F(S3ClientTest, ObjectIsWrittenByteForByteOverALongerFile) {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  Upload(prefix_ + "maps/a b+c.pgm", content, dir_);
  const std::string path = dir_ + "/out.pgm";
  std::ofstream(path) << std::string(500000, 'x');  // longer than the object
  Error err = GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "maps/a b+c.pgm", "", path);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(path), content);
}

// Images come one after another from the same store: one connection
// carries them, until a download fails and the next starts afresh.
TEST_F(S3ClientTest, DownloadsShareAConnectionUntilOneFails) {
  auto ok = [](const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  };
  const std::string refused =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 62\r\n\r\n"
      "<Error><Code>InternalError</Code><Message>no</Message></Error>";
  ScriptedServer server({ok("one"), ok("two"), refused, ok("four")});
  const S3Client client = GetS3Client(TestConfig(server.endpoint()));
  struct Step {
    const char* file;
    const char* want;  // the file's content; null when the download fails
  };
  const Step steps[] = {{"a", "one"}, {"b", "two"}, {"c", nullptr}, {"d", "four"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.file);
    const std::string path = dir_ + "/" + step.file;
    Error err = client.GetObjectToFile(std::string("maps/") + step.file, "", path);
    if (step.want == nullptr) {
      EXPECT_THAT(err.text(), HasSubstr("InternalError"));
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(ReadFile(path), step.want);
    }
  }
  EXPECT_EQ(server.connections(), 2) << "one for the first three, a new one after the failure";
}

TEST_F(S3ClientTest, ServerErrorsCarryTheS3Code) {
  const std::string path = dir_ + "/out.pgm";
  Error missing = GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "missing.pgm", "", path);
  EXPECT_THAT(missing.text(), HasSubstr("NoSuchKey"));
  EXPECT_TRUE(missing.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(std::ifstream(path).good()) << "no file is touched when the request fails";

  Upload(prefix_ + "x.pgm", "x", dir_);
  Error no_bucket = GetS3Client(TestConfig(Endpoint(), "no-such-bucket")).GetObjectToFile(prefix_ + "x.pgm", "", path);
  EXPECT_FALSE(no_bucket.ok());
  EXPECT_THAT(no_bucket.text(), Not(HasSubstr("NoSuchKey")));
  EXPECT_THAT(no_bucket.text(), Not(HasSubstr("InvalidParameter")));
  EXPECT_EQ(no_bucket.kind(), ErrorKind::kOther);
}

TEST_F(S3ClientTest, EmptyParametersAreRefusedBeforeSending) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    std::string key;
    Settings config;
  };
  const Case cases[] = {
      {"", TestConfig(server.endpoint())},
      {"k", TestConfig(server.endpoint(), "")},
      {"k", TestConfig("")},
  };
  for (const Case& c : cases) {
    Error err = GetS3Client(c.config).GetObjectToFile(c.key, "", dir_ + "/out");
    EXPECT_THAT(err.text(), HasSubstr("InvalidParameter"));
    EXPECT_TRUE(err.Is(ErrorKind::kInvalidParameter));
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(S3ClientTest, BodyCutShortIsAnError) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'a'));
  const std::string path = dir_ + "/tmp_map.pgm";
  ::testing::internal::CaptureStdout();
  Error err = GetS3Client(TestConfig(server.endpoint())).GetObjectToFile("k", "", path);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(out, err.text() + "\n");
  EXPECT_EQ(ReadFile(path), std::string(400, 'a')) << "the partial file stays for the caller";
}

// A file that cannot be created is a failed download, with the path and the
// system's reason: the image is not in place.
TEST_F(S3ClientTest, ALocalFileThatCannotBeCreatedFailsTheDownload) {
  Upload(prefix_ + "y.pgm", "y", dir_);
  const std::string read_only = dir_ + "/read-only";
  std::filesystem::create_directories(read_only);
  std::filesystem::permissions(read_only, std::filesystem::perms(0555));
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ + "/none/y.pgm", "No such file or directory"},
      {read_only + "/y.pgm", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err;
    ::testing::internal::CaptureStdout();
    testing::RunWithoutFileOverride(
        [&] { err = GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "y.pgm", "", c.path); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.kind(), ErrorKind::kLocalIo) << err.text();
    EXPECT_EQ(err.text(), "open " + c.path + ": " + c.reason);
    EXPECT_EQ(out, err.text() + "\n");
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
}

TEST_F(S3ClientTest, VersionIdAndSignatureOnTheWire) {
  for (const std::string version : {"", "v 1"}) {
    SCOPED_TRACE(version);
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(GetS3Client(TestConfig(server.endpoint()))
                    .GetObjectToFile("maps/m 1.pgm", version, dir_ + "/v")
                    .ok());
    const std::string req = server.request();
    const std::string want_line =
        version.empty() ? "GET /bucket001/maps/m%201.pgm HTTP/1.1\r\n"
                        : "GET /bucket001/maps/m%201.pgm?versionId=v%201 HTTP/1.1\r\n";
    EXPECT_EQ(req.substr(0, want_line.size()), want_line);
    EXPECT_THAT(req, HasSubstr("Authorization: AWS4-HMAC-SHA256 Credential=S3RVER/"));
    EXPECT_THAT(req, HasSubstr("/us-east-1/s3/aws4_request"));
    EXPECT_THAT(req, HasSubstr("x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_THAT(req, Not(HasSubstr("S3RVER:S3RVER"))) << "the secret never travels";
  }
}

// The test server answers If-None-Match as S3 does: 304 while the object
// keeps the ETag, the new object once it was replaced.
TEST_F(S3ClientTest, ConditionalGetIsAnsweredByTheServer) {
  const std::string key = prefix_ + "cond.pgm";
  const std::string path = dir_ + "/out.pgm";
  Upload(key, "v1", dir_);
  ObjectFetch first;
  ASSERT_TRUE(GetS3Client(TestConfig()).GetObjectToFile(key, "", path, first).ok());
  EXPECT_FALSE(first.not_modified);
  EXPECT_EQ(first.etag, "\"6654c734ccab8f440ff0825eb443dc7f\"") << "the MD5 of the object";

  std::ofstream(path, std::ios::trunc) << "held";
  ObjectFetch again;
  again.if_none_match = first.etag;
  ASSERT_TRUE(GetS3Client(TestConfig()).GetObjectToFile(key, "", path, again).ok());
  EXPECT_TRUE(again.not_modified);
  EXPECT_EQ(ReadFile(path), "held") << "a 304 leaves the file alone";

  Upload(key, "v2", dir_);
  ObjectFetch changed;
  changed.if_none_match = first.etag;
  ASSERT_TRUE(GetS3Client(TestConfig()).GetObjectToFile(key, "", path, changed).ok());
  EXPECT_FALSE(changed.not_modified);
  EXPECT_EQ(ReadFile(path), "v2");
  EXPECT_EQ(changed.etag, "\"1b267619c4812cc46ee281747884ca50\"");
}

// A body whose ETag is a plain MD5 must have it; an ETag that is no digest
// of the body (several parts, KMS or customer keys) is not checked.
TEST_F(S3ClientTest, ABodyThatDoesNotMatchItsMd5Fails) {
  const std::string kMd5 = "c492bc8afe452f491d267bd365cf1352";  // of "P5 image"
  const std::string kOther = "8d15fbfa8342f7303e3093853952e807";
  struct Case {
    const char* name;
    std::string headers;  // each ending in \r\n
    bool check = true;
    bool fails = false;
  };
  const Case cases[] = {
      {"its own MD5", "ETag: \"" + kMd5 + "\"\r\n"},
      {"its own MD5 in capitals", "ETag: \"C492BC8AFE452F491D267BD365CF1352\"\r\n"},
      {"another MD5", "ETag: \"" + kOther + "\"\r\n", true, true},
      {"another MD5, unquoted", "etag: " + kOther + "\r\n", true, true},
      {"another MD5, AES256 at rest", "ETag: \"" + kOther + "\"\r\nx-amz-server-side-encryption: AES256\r\n",
       true, true},
      {"a multipart ETag", "ETag: \"" + kOther + "-2\"\r\n"},
      {"no ETag", ""},
      {"KMS", "ETag: \"" + kOther + "\"\r\nx-amz-server-side-encryption: aws:kms\r\n"},
      {"KMS, dual-layer", "ETag: \"" + kOther + "\"\r\nX-Amz-Server-Side-Encryption: aws:kms:dsse\r\n"},
      {"a customer key",
       "ETag: \"" + kOther + "\"\r\nx-amz-server-side-encryption-customer-algorithm: AES256\r\n"},
      {"the check turned off", "ETag: \"" + kOther + "\"\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server("HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: 8\r\n\r\nP5 image");
    Settings settings = TestConfig(server.endpoint());
    settings.CheckMD5 = c.check;
    const std::string path = dir_ + "/out.pgm";
    Error err = GetS3Client(settings).GetObjectToFile("maps/m.pgm", "", path);
    EXPECT_EQ(!err.ok(), c.fails) << err.text();
    if (c.fails) {
      EXPECT_EQ(err.text(), "the body of \"maps/m.pgm\" has MD5 " + kMd5 + ", but its ETag says " + kOther);
    }
  }
}

// An ETag that could not be sent back (not UTF-8, a control character) is
// handed on as none; the body is written as usual.
TEST_F(S3ClientTest, AnETagUnfitToSendBackIsHandedOnAsNone) {
  for (const std::string etag : {"\"\xff\xfe" "abc\"", "\"a\x7fz\""}) {
    SCOPED_TRACE(::testing::PrintToString(etag));
    CannedServer server("HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Length: 2\r\n\r\nok");
    ObjectFetch fetch;
    const std::string path = dir_ + "/out.pgm";
    Error err = GetS3Client(TestConfig(server.endpoint())).GetObjectToFile("m.pgm", "", path, fetch);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(fetch.etag, "");
    EXPECT_EQ(ReadFile(path), "ok");
  }
}

// The held ETag goes out as If-None-Match, and a 304 answers only a
// question that was asked.
TEST_F(S3ClientTest, TheConditionOnTheWire) {
  const std::string path = dir_ + "/out.pgm";
  std::ofstream(path) << "held";
  struct Case {
    const char* name;
    std::string if_none_match;
    std::string want_header;  // empty: none is sent
    bool ok;
  };
  const Case cases[] = {
      {"a held ETag", "\"abc\"", "If-None-Match: \"abc\"\r\n", true},
      {"nothing held", "", "", false},
      {"a held ETag unfit for a header", "\"a\"\r\nX-Evil: 1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server("HTTP/1.1 304 Not Modified\r\nETag: \"abc\"\r\n\r\n");
    ObjectFetch fetch;
    fetch.if_none_match = c.if_none_match;
    Error err = GetS3Client(TestConfig(server.endpoint())).GetObjectToFile("m.pgm", "", path, fetch);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    EXPECT_EQ(fetch.not_modified, c.ok);
    if (c.want_header.empty()) {
      EXPECT_THAT(server.request(), Not(HasSubstr("If-None-Match")));
      EXPECT_THAT(server.request(), Not(HasSubstr("X-Evil")));
    } else {
      EXPECT_THAT(server.request(), HasSubstr(c.want_header));
    }
    EXPECT_EQ(ReadFile(path), "held");
  }
}

TEST(ObjectUrlTest, SchemeAndPathStyle) {
  struct Case {
    std::string endpoint;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"storage:12000", "a/b.pgm", "http://storage:12000/bucket001/a/b.pgm"},
      {"https://storage:12000", "a/b.pgm", "https://storage:12000/bucket001/a/b.pgm"},
      {"http://storage/", "dir/x y?#.pgm", "http://storage/bucket001/dir/x%20y%3F%23.pgm"},
      {"h", "../etc/passwd", "http://h/bucket001/../etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.key);
    EXPECT_EQ(GetS3Client(TestConfig(c.endpoint)).ObjectUrl(c.key, ""), c.want);
  }
}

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

  const std::string dir = testing::MakeTempDir("s3-config");
  std::ofstream(dir + "/s3.json")
      << R"({"accesskey": "AK", "SecretKey": "SK", "Endpoint": "e:1", "Bucket": "b",
            "DisableSSL": false, "Debug": true, "Other": 1, "MaxObjectSize": 1000,
            "downloadtimeout": 30, "CheckMD5": false})";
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
      // Too large for any number type: the JSON reader's own error would
      // quote it, and it is not a syntax error.
      {R"({"SecretKey": "TOP-SECRET-KEY", "MaxObjectSize": 1e999})", "a number is out of range"},
      {R"({"SecretKey": "TOP-SECRET-KEY1e999"})" "\n" R"(99999999999999999999e3083)",
       "invalid JSON at byte"},
  };
  const std::string dir = testing::MakeTempDir("s3-config");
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

TEST_F(S3ClientTest, KeysThatLeaveTheBucketAreRefusedBeforeSending) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (const std::string key : {"..", ".", "../otherbucket/secret.pgm", "maps/../../x", "a//b",
                                "/maps/a.pgm", "maps/a.pgm/", "maps/./a.pgm"}) {
    SCOPED_TRACE(key);
    Error err = GetS3Client(TestConfig(server.endpoint())).GetObjectToFile(key, "", dir_ + "/out");
    EXPECT_THAT(err.text(), HasSubstr("InvalidParameter"));
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_FALSE(std::ifstream(dir_ + "/out").good());
  // Dots inside a segment are ordinary names.
  Upload(prefix_ + "maps/..a/b..pgm", "dots", dir_);
  ASSERT_TRUE(GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "maps/..a/b..pgm", "", dir_ + "/out").ok());
  EXPECT_EQ(ReadFile(dir_ + "/out"), "dots");
}

// Through an HTTPS proxy, the proxy's CONNECT answer is a 2xx header block
// of its own: it must neither create (and so truncate) the file nor open it
// a second time.
TEST_F(S3ClientTest, ProxyConnectAnswerOpensNoFile) {
  const std::string path = dir_ + "/tmp_map.pgm";
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  // Counted after the first attempt: a connection kept from an earlier
  // download is closed by the first failure.
  long fds_before = 0;
  for (int i = 0; i < 5; ++i) {
    if (i == 1) fds_before = open_fds();
    std::ofstream(path, std::ios::trunc) << "old image";
    // The proxy agrees to the tunnel, then hangs up: the TLS handshake fails.
    CannedServer proxy("HTTP/1.1 200 Connection established\r\n\r\n");
    ::setenv("https_proxy", ("http://" + proxy.endpoint()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    Error err = GetS3Client(TestConfig("https://s3.invalid:12000")).GetObjectToFile("k", "", path);
    ::unsetenv("https_proxy");
    EXPECT_THAT(err.text(), HasSubstr("RequestError"));
    EXPECT_THAT(proxy.request(), ::testing::StartsWith("CONNECT s3.invalid:12000 HTTP/1.1"));
    EXPECT_EQ(ReadFile(path), "old image") << "the failed request touched the file";
  }
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(S3ClientTest, ObjectsLargerThanTheLimitFail) {
  Settings config = TestConfig();
  config.MaxObjectSize = 1000;
  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {"announced by its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a')},
      {"found while it streams",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(200000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.response);
    config.Endpoint = server.endpoint();
    ::testing::internal::CaptureStdout();
    Error err = GetS3Client(config).GetObjectToFile("k", "", dir_ + "/big");
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(err.text(), HasSubstr("object larger than the limit of 1000 bytes"));
  }
  // At the limit exactly it is fine.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
  config.Endpoint = server.endpoint();
  ASSERT_TRUE(GetS3Client(config).GetObjectToFile("k", "", dir_ + "/big").ok());
  EXPECT_EQ(ReadFile(dir_ + "/big"), std::string(1000, 'b'));
}

// A server that keeps a download alive with a trickle of bytes, too fast for
// the stall limit, is cut by the total time bound.
TEST_F(S3ClientTest, DownloadThatTakesTooLongInAllFails) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 1);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) done = true;
    for (int i = 0; i < 1000 && !done; ++i) {
      if (::send(c, "x", 1, MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(c);
  });
  Settings config = TestConfig("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  config.DownloadTimeout = std::chrono::seconds(1);
  ::testing::internal::CaptureStdout();
  Error err = GetS3Client(config).GetObjectToFile("k", "", dir_ + "/slow");
  ::testing::internal::GetCapturedStdout();
  done = true;
  trickle.join();
  ::close(fd);
  EXPECT_THAT(err.text(), HasSubstr("timed out"));
}

TEST_F(S3ClientTest, DownloadThatStallsFails) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'),
                      /*hold_open=*/true);
  Settings config = TestConfig(server.endpoint());
  config.StallTimeout = std::chrono::seconds(1);
  config.DownloadTimeout = std::chrono::seconds(30);  // not the bound under test
  const auto before = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  Error err = GetS3Client(config).GetObjectToFile("k", "", dir_ + "/stalled");
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(err.text(), HasSubstr("too slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

// The kind says what happened, whatever the text quotes: a key that reads
// like an S3 error code is part of the URL in a transfer error's text.
TEST_F(S3ClientTest, ErrorKindsFollowWhatHappened) {
  CannedServer stalls("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'),
                      /*hold_open=*/true);
  Settings stall_config = TestConfig(stalls.endpoint());
  stall_config.StallTimeout = std::chrono::seconds(1);
  ::testing::internal::CaptureStdout();
  Error stalled = GetS3Client(stall_config).GetObjectToFile("maps/NoSuchKey.pgm", "", dir_ + "/s");
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(stalled.text(), HasSubstr("NoSuchKey"));
  EXPECT_EQ(stalled.kind(), ErrorKind::kStalled) << stalled.text();

  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  Error refused = GetS3Client(TestConfig(closed)).GetObjectToFile("InvalidParameter", "", dir_ + "/r");
  EXPECT_EQ(refused.kind(), ErrorKind::kConnection) << refused.text();
}

TEST_F(S3ClientTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  Upload(prefix_ + "l.pgm", "new", dir_);
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  const std::string path = dir_ + "/tmp_map.pgm";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "l.pgm", "", path).ok());
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFile(path), "new");
}

}  // namespace
}  // namespace robotsync::s3
