#include "s3/s3_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "test_certs.h"
#include "test_db.h"

namespace robotsync::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Endpoint() { return testing::SharedTestS3Endpoint(); }

Config TestConfig(const std::string& endpoint = Endpoint(), const std::string& bucket = "bucket001") {
  return Config{"S3RVER", "S3RVER", endpoint, bucket, true, false};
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
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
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
    ::close(c);
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

class S3ClientTest : public ::testing::Test {
 protected:
  S3ClientTest() : dir_(testing::MakeTempDir("s3-test")) {
    std::random_device rd;
    prefix_ = "t" + std::to_string(rd()) + "/";
  }
  ~S3ClientTest() override { std::system(("rm -rf " + dir_).c_str()); }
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

TEST_F(S3ClientTest, ServerErrorsCarryTheS3Code) {
  const std::string path = dir_ + "/out.pgm";
  Error missing = GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "missing.pgm", "", path);
  EXPECT_THAT(missing.text(), HasSubstr("NoSuchKey"));
  EXPECT_FALSE(std::ifstream(path).good()) << "no file is touched when the request fails";

  Upload(prefix_ + "x.pgm", "x", dir_);
  Error no_bucket = GetS3Client(TestConfig(Endpoint(), "no-such-bucket")).GetObjectToFile(prefix_ + "x.pgm", "", path);
  EXPECT_FALSE(no_bucket.ok());
  EXPECT_THAT(no_bucket.text(), Not(HasSubstr("NoSuchKey")));
  EXPECT_THAT(no_bucket.text(), Not(HasSubstr("InvalidParameter")));
}

TEST_F(S3ClientTest, EmptyParametersAreRefusedBeforeSending) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    std::string key;
    Config config;
  };
  const Case cases[] = {
      {"", TestConfig(server.endpoint())},
      {"k", TestConfig(server.endpoint(), "")},
      {"k", TestConfig("")},
  };
  for (const Case& c : cases) {
    Error err = GetS3Client(c.config).GetObjectToFile(c.key, "", dir_ + "/out");
    EXPECT_THAT(err.text(), HasSubstr("InvalidParameter"));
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

TEST_F(S3ClientTest, MissingLocalDirectoryIsReportedNotReturned) {
  Upload(prefix_ + "y.pgm", "y", dir_);
  ::testing::internal::CaptureStdout();
  Error err = GetS3Client(TestConfig()).GetObjectToFile(prefix_ + "y.pgm", "", dir_ + "/none/y.pgm");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(out, HasSubstr("No such file or directory"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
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
  std::optional<Config> d = NewConfig("");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Bucket, "bucket001");
  EXPECT_EQ(d->AccessKey, "");
  EXPECT_EQ(d->Endpoint, "");
  EXPECT_TRUE(d->DisableSSL);

  const std::string dir = testing::MakeTempDir("s3-config");
  std::ofstream(dir + "/s3.json")
      << R"({"accesskey": "AK", "SecretKey": "SK", "Endpoint": "e:1", "Bucket": "b",
            "DisableSSL": false, "Debug": true, "Other": 1})";
  std::optional<Config> f = NewConfig(dir + "/s3.json");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->AccessKey, "AK");
  EXPECT_EQ(f->SecretKey, "SK");
  EXPECT_EQ(f->Endpoint, "e:1");
  EXPECT_EQ(f->Bucket, "b");
  EXPECT_TRUE(f->DisableSSL);
  EXPECT_FALSE(f->Debug);

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(LoadConfig(dir + "/missing.json"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "load config conf failed:  open " + dir + "/missing.json: No such file or directory\n");
}

TEST(S3ConfigDeathTest, UndecodableSettingsFileAborts) {
  const std::string dir = testing::MakeTempDir("s3-config");
  std::ofstream(dir + "/bad.json") << R"({"AccessKey": 5})";
  EXPECT_EXIT(LoadConfig(dir + "/bad.json"), ::testing::KilledBySignal(SIGABRT),
              R"(\[PANIC\] ErrorCode: 101300006, decode config file failed: )");
}

}  // namespace
}  // namespace robotsync::s3
