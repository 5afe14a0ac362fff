#include "s3/s3_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_downloader.h"
#include "busiest_second.h"
#include "fault_proxy.h"
#include "object_server.h"
#include "test_certs.h"
#include "test_db.h"

namespace robotsync::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ObjectServer;

std::string Endpoint() { return testing::SharedTestS3Endpoint(); }

Settings TestConfig(const std::string& endpoint = Endpoint(), const std::string& bucket = "bucket001") {
  Settings s;
  s.AccessKey = s.SecretKey = "S3RVER";
  s.Endpoint = endpoint;
  s.Bucket = bucket;
  return s;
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

// A body's destination that keeps it in memory, as a map image's file keeps
// it on disk: what a cut attempt brought is held for the next one when the
// object has an ETag to ask with, and the download's calls are counted.
class MemorySink : public BodySink {
 public:
  Held held() const override { return held_; }
  Error Begin(const BodyHead& head) override {
    heads.push_back(head);
    if (begin_error) return begin_error;
    if (head.first_byte == 0) {
      body.clear();
    } else {
      EXPECT_EQ(head.first_byte, static_cast<int64_t>(body.size())) << "goes on where it stopped";
    }
    etag_ = head.etag;
    size_ = head.object_size;
    return Error::Ok();
  }
  Error Write(std::string_view bytes) override {
    body.append(bytes);
    return Error::Ok();
  }
  Error Complete() override {
    ++completed;
    return Error::Ok();
  }
  void Keep() override {
    ++kept;
    held_ = etag_.empty() ? Held{} : Held{static_cast<int64_t>(body.size()), etag_, size_, false};
  }
  void Drop() override {
    ++dropped;
    body.clear();
    held_ = {};
  }
  // The first bytes of an object, as an earlier attempt left them.
  void Hold(std::string bytes, const std::string& etag, int64_t size, bool needs_md5 = false) {
    held_ = {static_cast<int64_t>(bytes.size()), etag, size, needs_md5};
    body = std::move(bytes);
  }

  std::string body;
  std::vector<BodyHead> heads;  // one per answer that carried the object
  Error begin_error;            // Begin fails with it
  int completed = 0;
  int kept = 0;
  int dropped = 0;

 private:
  Held held_;
  std::string etag_;
  int64_t size_ = -1;
};

// Pauses between attempts short enough for a test.
constexpr RetryPolicy kQuickRetries{10, std::chrono::milliseconds(10)};
constexpr RetryPolicy kOneAttempt{1, std::chrono::milliseconds(10)};

Error Fetch(const Settings& settings, const std::string& key, BodySink& sink,
            ObjectFetch* fetch = nullptr, RetryPolicy retry = kQuickRetries,
            const std::string& version = "") {
  ObjectFetch own;
  return S3Client(settings, SystemClock::Get(), retry, [] { return 0.5; })
      .Download(key, version, sink, fetch != nullptr ? *fetch : own);
}

// An object of "n" bytes that differ from one offset to the next.
std::string Pattern(size_t n, int seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 251) % 251);
  return s;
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

TEST_F(S3ClientTest, ObjectArrivesByteForByte) {
  const std::string content = Pattern(300000);
  Upload(prefix_ + "maps/a b+c.pgm", content, dir_);
  MemorySink sink;
  Error err = Fetch(TestConfig(), prefix_ + "maps/a b+c.pgm", sink);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.body, content);
  EXPECT_EQ(sink.completed, 1);
  ASSERT_EQ(sink.heads.size(), 1u);
  EXPECT_EQ(sink.heads[0].object_size, 300000);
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
  struct Step {
    const char* key;
    const char* want;  // the body; null when the download fails
  };
  const Step steps[] = {{"a", "one"}, {"b", "two"}, {"c", nullptr}, {"d", "four"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    MemorySink sink;
    Error err = Fetch(TestConfig(server.endpoint()), std::string("maps/") + step.key, sink);
    if (step.want == nullptr) {
      EXPECT_THAT(err.text(), HasSubstr("InternalError"));
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(sink.body, step.want);
    }
  }
  EXPECT_EQ(server.connections(), 2) << "one for the first three, a new one after the failure";
}

TEST_F(S3ClientTest, ServerErrorsCarryTheS3Code) {
  MemorySink missing_sink;
  Error missing = Fetch(TestConfig(), prefix_ + "missing.pgm", missing_sink);
  EXPECT_THAT(missing.text(), HasSubstr("NoSuchKey"));
  EXPECT_TRUE(missing.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(missing_sink.heads.empty()) << "nothing reaches the sink when the request fails";

  Upload(prefix_ + "x.pgm", "x", dir_);
  MemorySink sink;
  Error no_bucket = Fetch(TestConfig(Endpoint(), "no-such-bucket"), prefix_ + "x.pgm", sink);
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
    MemorySink sink;
    Error err = Fetch(c.config, c.key, sink);
    EXPECT_THAT(err.text(), HasSubstr("InvalidParameter"));
    EXPECT_TRUE(err.Is(ErrorKind::kInvalidParameter));
  }
  EXPECT_EQ(server.connections(), 0);
}

// With no attempt left, a body cut short is an error, and what arrived is
// kept for a later download to go on from.
TEST_F(S3ClientTest, BodyCutShortIsAnError) {
  CannedServer server("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 1000\r\n\r\n" +
                      std::string(400, 'a'));
  MemorySink sink;
  ObjectFetch fetch;
  Error err = Fetch(TestConfig(server.endpoint()), "k", sink, &fetch, kOneAttempt);
  EXPECT_TRUE(err.Is(ErrorKind::kConnection)) << err.text();
  EXPECT_TRUE(fetch.body_failed);
  EXPECT_EQ(sink.kept, 1);
  EXPECT_EQ(sink.completed, 0);
  EXPECT_EQ(sink.held().bytes, 400);
  EXPECT_EQ(fetch.body_bytes, 400);
}

// A sink that cannot take the body (its file cannot be created, its disk is
// full) fails the download with its own error, and its bytes go.
TEST_F(S3ClientTest, ASinkThatCannotTakeTheBodyFailsTheDownload) {
  for (ErrorKind kind : {ErrorKind::kLocalIo, ErrorKind::kNoSpace}) {
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    MemorySink sink;
    sink.begin_error = Error(kind, "open /maps/tmp_map.pgm: Permission denied");
    ObjectFetch fetch;
    Error err = Fetch(TestConfig(server.endpoint()), "k", sink, &fetch);
    EXPECT_EQ(err.text(), "open /maps/tmp_map.pgm: Permission denied");
    EXPECT_EQ(err.kind(), kind);
    EXPECT_EQ(fetch.body_failed, kind == ErrorKind::kLocalIo) << "the file's failure is printed";
    EXPECT_EQ(sink.dropped, 1);
    EXPECT_EQ(fetch.attempts, 1);
  }
}

TEST_F(S3ClientTest, VersionIdAndSignatureOnTheWire) {
  for (const std::string version : {"", "v 1"}) {
    SCOPED_TRACE(version);
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    MemorySink sink;
    ASSERT_TRUE(Fetch(TestConfig(server.endpoint()), "maps/m 1.pgm", sink, nullptr, kQuickRetries,
                      version)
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
  Upload(key, "v1", dir_);
  MemorySink first_sink;
  ObjectFetch first;
  ASSERT_TRUE(Fetch(TestConfig(), key, first_sink, &first).ok());
  EXPECT_FALSE(first.not_modified);
  EXPECT_EQ(first.etag, "\"6654c734ccab8f440ff0825eb443dc7f\"") << "the MD5 of the object";

  MemorySink again_sink;
  ObjectFetch again;
  again.if_none_match = first.etag;
  ASSERT_TRUE(Fetch(TestConfig(), key, again_sink, &again).ok());
  EXPECT_TRUE(again.not_modified);
  EXPECT_TRUE(again_sink.heads.empty()) << "a 304 leaves the sink alone";

  Upload(key, "v2", dir_);
  MemorySink changed_sink;
  ObjectFetch changed;
  changed.if_none_match = first.etag;
  ASSERT_TRUE(Fetch(TestConfig(), key, changed_sink, &changed).ok());
  EXPECT_FALSE(changed.not_modified);
  EXPECT_EQ(changed_sink.body, "v2");
  EXPECT_EQ(changed.etag, "\"1b267619c4812cc46ee281747884ca50\"");
}

// The sink learns which MD5 the whole object must have only from an ETag
// that is one: not from several parts, KMS or customer keys, or with the
// check off.
TEST_F(S3ClientTest, TheMd5ToCheckComesOnlyFromAPlainMd5ETag) {
  const std::string kMd5 = "c492bc8afe452f491d267bd365cf1352";
  struct Case {
    const char* name;
    std::string headers;  // each ending in \r\n
    bool check = true;
    std::string want = "";  // the MD5 handed to the sink
  };
  const Case cases[] = {
      {"a plain MD5", "ETag: \"" + kMd5 + "\"\r\n", true, kMd5},
      {"in capitals", "ETag: \"C492BC8AFE452F491D267BD365CF1352\"\r\n", true, kMd5},
      {"unquoted", "etag: " + kMd5 + "\r\n", true, kMd5},
      {"AES256 at rest", "ETag: \"" + kMd5 + "\"\r\nx-amz-server-side-encryption: AES256\r\n", true, kMd5},
      {"a multipart ETag", "ETag: \"" + kMd5 + "-2\"\r\n"},
      {"no ETag", ""},
      {"KMS", "ETag: \"" + kMd5 + "\"\r\nx-amz-server-side-encryption: aws:kms\r\n"},
      {"KMS, dual-layer", "ETag: \"" + kMd5 + "\"\r\nX-Amz-Server-Side-Encryption: aws:kms:dsse\r\n"},
      {"a customer key",
       "ETag: \"" + kMd5 + "\"\r\nx-amz-server-side-encryption-customer-algorithm: AES256\r\n"},
      {"the check turned off", "ETag: \"" + kMd5 + "\"\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server("HTTP/1.1 200 OK\r\n" + c.headers + "Content-Length: 8\r\n\r\nP5 image");
    Settings settings = TestConfig(server.endpoint());
    settings.CheckMD5 = c.check;
    MemorySink sink;
    ASSERT_TRUE(Fetch(settings, "maps/m.pgm", sink).ok());
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].md5, c.want);
  }
}

// An ETag that could not be sent back (not UTF-8, a control character) is
// handed on as none; the body arrives as usual.
TEST_F(S3ClientTest, AnETagUnfitToSendBackIsHandedOnAsNone) {
  for (const std::string etag : {"\"\xff\xfe" "abc\"", "\"a\x7fz\""}) {
    SCOPED_TRACE(::testing::PrintToString(etag));
    CannedServer server("HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Length: 2\r\n\r\nok");
    MemorySink sink;
    ObjectFetch fetch;
    Error err = Fetch(TestConfig(server.endpoint()), "m.pgm", sink, &fetch);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(fetch.etag, "");
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].etag, "");
    EXPECT_EQ(sink.body, "ok");
  }
}

// The held ETag goes out as If-None-Match, and a 304 answers only a
// question that was asked.
TEST_F(S3ClientTest, TheConditionOnTheWire) {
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
    MemorySink sink;
    ObjectFetch fetch;
    fetch.if_none_match = c.if_none_match;
    Error err = Fetch(TestConfig(server.endpoint()), "m.pgm", sink, &fetch);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    EXPECT_EQ(fetch.not_modified, c.ok);
    if (c.want_header.empty()) {
      EXPECT_THAT(server.request(), Not(HasSubstr("If-None-Match")));
      EXPECT_THAT(server.request(), Not(HasSubstr("X-Evil")));
    } else {
      EXPECT_THAT(server.request(), HasSubstr(c.want_header));
    }
    EXPECT_TRUE(sink.heads.empty());
  }
}

// A link that drops every so many bytes: each attempt asks for the rest of
// the object with the ETag of what is held, until the object is whole; no
// byte of the body crosses the link twice.
TEST_F(S3ClientTest, ACutDownloadGoesOnFromWhereItStopped) {
  struct Case {
    const char* name;
    size_t object;
    size_t budget;  // reply bytes a connection passes before it drops
  };
  // An answer's head is 85 bytes here for a whole object of 100,000 bytes
  // and about 135 for a part, so that:
  const Case cases[] = {
      {"cut in the first bytes, again and again", 4000, 300},
      {"cut in the middle, again and again", 300000, 64 * 1024},
      {"cut in the last bytes", 100000, 100000 + 85 - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectServer server;
    const std::string object = Pattern(c.object);
    server.Put("maps/big.pgm", object);
    testing::FaultProxy proxy(server.endpoint());
    ASSERT_TRUE(proxy.ok());
    std::atomic<size_t> crossed{0};
    proxy.SetReplyTap([&](uint64_t, std::string_view bytes) { crossed += bytes.size(); });
    proxy.SetMode(testing::FaultProxy::Mode::kCut, c.budget);
    MemorySink sink;
    ObjectFetch fetch;
    Error err = Fetch(TestConfig(proxy.address()), "maps/big.pgm", sink, &fetch,
                      {100, std::chrono::milliseconds(1)});
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.body, object);
    EXPECT_GE(fetch.attempts, 2);
    EXPECT_EQ(fetch.body_bytes, static_cast<int64_t>(c.object)) << "no byte came twice";
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(fetch.attempts));
    EXPECT_EQ(ObjectServer::Header(requests[0], "Range"), "");
    int64_t from = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string range = ObjectServer::Header(requests[i], "Range");
      ASSERT_EQ(range.rfind("bytes=", 0), 0u) << requests[i];
      const int64_t next = std::stoll(range.substr(6));
      EXPECT_GT(next, from) << "each attempt brought new bytes";
      from = next;
      EXPECT_EQ(ObjectServer::Header(requests[i], "If-Match"), fetch.etag);
    }
    EXPECT_LE(crossed.load(), c.object + requests.size() * 140) << "only heads crossed twice";
  }
}

// An attempt that brings no byte of body ends the download: the next pull
// tries again later, after its back-off. So does the bound on attempts,
// and what is held stays for that pull.
TEST_F(S3ClientTest, AttemptsEndWhenOneBringsNothingOrTheBoundIsReached) {
  ObjectServer server;
  const std::string object = Pattern(200000);
  server.Put("maps/big.pgm", object);
  testing::FaultProxy proxy(server.endpoint());
  proxy.SetMode(testing::FaultProxy::Mode::kCut, 20000);
  MemorySink sink;
  ObjectFetch fetch;
  Error err = Fetch(TestConfig(proxy.address()), "maps/big.pgm", sink, &fetch,
                    {3, std::chrono::milliseconds(1)});
  EXPECT_TRUE(err.Is(ErrorKind::kConnection)) << err.text();
  EXPECT_EQ(fetch.attempts, 3);
  EXPECT_GT(sink.held().bytes, 0);
  EXPECT_EQ(sink.body, object.substr(0, sink.body.size()));

  // The next pull goes on from there.
  proxy.SetMode(testing::FaultProxy::Mode::kPass);
  ObjectFetch next;
  ASSERT_TRUE(Fetch(TestConfig(proxy.address()), "maps/big.pgm", sink, &next).ok());
  EXPECT_EQ(sink.body, object);
  EXPECT_EQ(next.attempts, 1);

  // A link that drops before any body byte: one attempt, nothing held.
  proxy.SetMode(testing::FaultProxy::Mode::kCut, 10);
  MemorySink empty;
  ObjectFetch none;
  Error nothing = Fetch(TestConfig(proxy.address()), "maps/big.pgm", empty, &none);
  EXPECT_TRUE(nothing.Is(ErrorKind::kConnection)) << nothing.text();
  EXPECT_EQ(none.attempts, 1);
  EXPECT_EQ(empty.held().bytes, 0);
}

// A busy store's refusal asks the caller to wait, in each of its forms; the
// bytes a cut download holds stay for the attempt after the wait.
TEST_F(S3ClientTest, ABusyStoresRefusalCarriesItsPushback) {
  using Wait = Pushback::Wait;
  // An HTTP date 40 s from now, as libcurl reads it.
  char date[64];
  const std::time_t later = std::time(nullptr) + 40;
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  struct Case {
    const char* name;
    std::string status;
    std::string code;
    std::string headers;
    std::optional<Wait> want;  // empty: no pushback
    int64_t want_min_ms;
    int64_t want_max_ms;
  };
  const Case cases[] = {
      {"503 SlowDown with Retry-After seconds", "503 Slow Down", "SlowDown", "Retry-After: 20\r\n",
       Wait::kFor, 20000, 20000},
      {"503 SlowDown alone", "503 Slow Down", "SlowDown", "", Wait::kOrdinary, 0, 0},
      {"429 with an HTTP date", "429 Too Many Requests", "", std::string("Retry-After: ") + date + "\r\n",
       Wait::kFor, 35000, 41000},
      {"429 alone", "429 Too Many Requests", "", "", Wait::kOrdinary, 0, 0},
      {"503 with x-amz-retry-after in milliseconds", "503 Service Unavailable", "ServiceUnavailable",
       "x-amz-retry-after: 1500\r\n", Wait::kFor, 1500, 1500},
      {"the longer of both", "503 Slow Down", "SlowDown",
       "Retry-After: 2\r\nx-amz-retry-after: 7000\r\n", Wait::kFor, 7000, 7000},
      {"a negative Retry-After: do not retry soon", "503 Slow Down", "SlowDown",
       "Retry-After: -5\r\n", Wait::kLongest, 0, 0},
      {"x-amz-retry-after past 64 bits: the longest kept", "503 Service Unavailable",
       "ServiceUnavailable", "x-amz-retry-after: 18446744073709551615\r\n", Wait::kFor,
       1800000, 1800000},
      {"a plain 503 is no pushback", "503 Service Unavailable", "ServiceUnavailable", "",
       std::nullopt, 0, 0},
      {"nor is a 500 with Retry-After", "500 Internal Server Error", "InternalError",
       "Retry-After: 20\r\n", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectServer server;
    const std::string object = Pattern(10000);
    server.Put("maps/m.pgm", object);
    server.SetRefusal(c.status, c.code, c.headers);
    MemorySink sink;
    sink.Hold(object.substr(0, 4000), server.Etag("maps/m.pgm"), 10000);
    ObjectFetch fetch;
    const Error err = Fetch(TestConfig(server.endpoint()), "maps/m.pgm", sink, &fetch);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(fetch.attempts, 1) << "a refusal is not tried again at once";
    EXPECT_EQ(sink.held().bytes, 4000) << "the held bytes stay for the next attempt";
    EXPECT_EQ(sink.dropped, 0);
    ASSERT_EQ(err.pushback().has_value(), c.want.has_value()) << err.text();
    if (!c.want) continue;
    EXPECT_EQ(err.pushback()->source, Pushback::Source::kObjectStorage);
    EXPECT_EQ(err.pushback()->kind, *c.want);
    EXPECT_GE(err.pushback()->wait.count(), c.want_min_ms);
    EXPECT_LE(err.pushback()->wait.count(), c.want_max_ms);
  }
}

// One contract for every downloader: the table of download outcomes runs
// against the real client, served by the tests' object server (behind the
// fault proxy for a link that drops), and against the fake that the
// work-map pull's tests use, so that the fake cannot keep rules the client
// no longer has.
TEST_F(S3ClientTest, TheDownloadContractHoldsForTheClientAndTheFake) {
  // What a case asks of a subject: its object, and how its link and
  // server behave.
  struct Subject {
    std::string name;
    std::function<void(const std::string& body)> put;
    std::function<void(size_t bytes)> cut_then_down;  // the link drops after "bytes", then stays down
    std::function<void()> answer_other_range;
    std::function<Error(s3::BodySink& sink, ObjectFetch& fetch)> download;
  };
  using testing::Md5Etag;
  const std::string key = "maps/contract.pgm";
  const std::string object = Pattern(10000);
  const std::string old_object = Pattern(10000, 3);
  struct Case {
    const char* name;
    std::function<void(Subject&)> set_up;
    std::string held;       // the first bytes the sink holds; empty: none
    std::string held_etag;  // whose object they are
    bool ask_if_changed;    // If-None-Match with the object's ETag
    std::optional<ErrorKind> want_error;  // empty: success
    bool want_not_modified;
    // What the sink holds at the end: the object whole, nothing, or (cut)
    // the first bytes that came, which stay held for the next attempt.
    enum class Body { kWhole, kNothing, kFirstBytesHeld } want_body;
    int64_t want_body_bytes;  // received; -1: as many as the sink holds
    Error begin_error;        // the sink refuses the body with it
  };
  using Body = Case::Body;
  const Case cases[] = {
      {"200: the object, whole", nullptr, "", "", false, std::nullopt, false, Body::kWhole, 10000,
       {}},
      {"304: the copy in place is still the object", nullptr, "", "", true, std::nullopt, true,
       Body::kNothing, 0, {}},
      {"a cut, the link then down: the bytes that came are kept",
       [](Subject& s) { s.cut_then_down(4000); }, "", "", false, ErrorKind::kConnection, false,
       Body::kFirstBytesHeld, -1, {}},
      {"a continue: only the rest comes", nullptr, object.substr(0, 4000), Md5Etag(object), false,
       std::nullopt, false, Body::kWhole, 6000, {}},
      {"412: held bytes of a replaced object go, the object comes whole", nullptr,
       old_object.substr(0, 4000), Md5Etag(old_object), false, std::nullopt, false, Body::kWhole,
       10000, {}},
      {"a Content-Range that does not continue them: the object comes whole",
       [](Subject& s) { s.answer_other_range(); }, object.substr(0, 4000), Md5Etag(object),
       false, std::nullopt, false, Body::kWhole, 10000, {}},
      {"no space: the sink refuses the body, nothing is kept", nullptr, "", "", false,
       ErrorKind::kNoSpace, false, Body::kNothing, 0,
       Error(ErrorKind::kNoSpace, "no space for it")},
  };
  for (const Case& c : cases) {
    // A fresh pair of subjects for each case.
    ObjectServer server;
    testing::FaultProxy proxy(server.endpoint());
    ASSERT_TRUE(proxy.ok());
    std::atomic<size_t> crossed{0};
    std::atomic<size_t> down_after{SIZE_MAX};
    proxy.SetReplyTap([&](uint64_t, std::string_view bytes) {
      if ((crossed += bytes.size()) >= down_after) proxy.SetMode(testing::FaultProxy::Mode::kRefuse);
    });
    testing::FakeDownloader fake;
    std::vector<Subject> subjects;
    subjects.push_back(
        {"the client", [&](const std::string& body) { server.Put(key, body); },
         [&](size_t bytes) {
           proxy.SetMode(testing::FaultProxy::Mode::kCut, bytes);
           down_after = 1;
         },
         [&] { server.SetQuirk(ObjectServer::Quirk::kRangeElsewhere); },
         [&](s3::BodySink& sink, ObjectFetch& fetch) {
           return S3Client(TestConfig(proxy.address()), SystemClock::Get(), kQuickRetries,
                           [] { return 0.5; })
               .Download(key, "", sink, fetch);
         }});
    subjects.push_back({"the fake", [&](const std::string& body) { fake.objects[key] = body; },
                        [&](size_t bytes) { fake.cuts[key] = bytes; },
                        [&] { fake.answer_other_range = true; },
                        [&](s3::BodySink& sink, ObjectFetch& fetch) {
                          return fake.DownloadObjectVersions(key, "", sink, fetch);
                        }});
    for (Subject& subject : subjects) {
      SCOPED_TRACE(std::string(c.name) + ", " + subject.name);
      subject.put(object);
      if (c.set_up) c.set_up(subject);
      MemorySink sink;
      sink.begin_error = c.begin_error;
      if (!c.held.empty()) sink.Hold(c.held, c.held_etag, 10000);
      ObjectFetch fetch;
      if (c.ask_if_changed) fetch.if_none_match = Md5Etag(object);
      const Error err = subject.download(sink, fetch);
      if (c.want_error) {
        EXPECT_TRUE(err.Is(*c.want_error)) << err.text();
      } else {
        EXPECT_TRUE(err.ok()) << err.text();
      }
      EXPECT_EQ(fetch.not_modified, c.want_not_modified);
      const int64_t kept = static_cast<int64_t>(sink.body.size());
      switch (c.want_body) {
        case Body::kWhole:
          EXPECT_TRUE(sink.body == object) << "the sink holds " << kept << " other bytes";
          break;
        case Body::kNothing:
          EXPECT_TRUE(sink.body.empty());
          EXPECT_TRUE(c.want_not_modified || sink.held().bytes == 0) << "bytes held";
          break;
        case Body::kFirstBytesHeld:
          EXPECT_GT(kept, 0);
          EXPECT_LT(kept, 10000);
          EXPECT_TRUE(sink.body == object.substr(0, sink.body.size())) << "not the first bytes";
          EXPECT_EQ(sink.held().bytes, kept) << "what came is not held for the next attempt";
          break;
      }
      if (c.want_not_modified) {
        EXPECT_TRUE(sink.heads.empty()) << "the sink was begun for a 304";
      }
      EXPECT_EQ(fetch.body_bytes, c.want_body_bytes < 0 ? kept : c.want_body_bytes);
    }
  }
}

// Held bytes are continued only by the rest of their own object. An answer
// that is anything else drops them and the object comes whole, never
// spliced: a replaced object (412, or a server that ignores If-Match and
// sends the new one's part), a 200 to a range, a part from elsewhere,
// another size, or an ETag that cannot check bytes kept by an earlier pull.
TEST_F(S3ClientTest, AnAnswerThatDoesNotContinueTheHeldBytesStartsOver) {
  const std::string old_object = Pattern(10000, 3);
  const std::string object = Pattern(10000, 5);
  struct Case {
    const char* name;
    ObjectServer::Quirk quirk;
    std::string held_etag;  // empty: the object's own
    int64_t held_size;      // of the object the held bytes are from
    std::string etag;       // the object's; empty: its MD5
    bool needs_md5;
    int requests;
  };
  const Case cases[] = {
      {"the object replaced", ObjectServer::Quirk::kNone, "\"old\"", 10000, "", false, 2},
      {"replaced, If-Match ignored", ObjectServer::Quirk::kIgnoreIfMatch, "\"old\"", 10000, "",
       false, 2},
      {"a 200 to a range", ObjectServer::Quirk::kIgnoreRange, "", 10000, "", false, 1},
      {"a part from elsewhere", ObjectServer::Quirk::kRangeElsewhere, "", 10000, "", false, 2},
      {"another size", ObjectServer::Quirk::kNone, "", 12000, "", false, 2},
      {"kept by an earlier pull, no MD5 to check", ObjectServer::Quirk::kNone, "\"m-2\"", 10000,
       "\"m-2\"", true, 2},
      {"the rest, as it should be", ObjectServer::Quirk::kNone, "", 10000, "", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectServer server;
    server.SetQuirk(c.quirk);
    server.Put("m.pgm", object, c.etag);
    MemorySink sink;
    // The first 4000 bytes held: of the old object when its ETag differs.
    const std::string held_from = c.held_etag == "\"old\"" ? old_object : object;
    ObjectFetch probe;
    {
      MemorySink whole;
      ASSERT_TRUE(Fetch(TestConfig(server.endpoint()), "m.pgm", whole, &probe).ok());
    }
    sink.Hold(held_from.substr(0, 4000), c.held_etag.empty() ? probe.etag : c.held_etag,
              c.held_size, c.needs_md5);
    ObjectFetch fetch;
    Error err = Fetch(TestConfig(server.endpoint()), "m.pgm", sink, &fetch);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(sink.body, object) << "never a spliced image";
    EXPECT_EQ(fetch.attempts, c.requests);
    EXPECT_EQ(sink.dropped, c.requests - 1);
  }
}

// A cap on the body's rate (for metered links) holds a download back: one
// that takes a moment uncapped cannot finish within its time bound.
TEST_F(S3ClientTest, ACapOnTheRateHoldsTheBodyBack) {
  ObjectServer server;
  server.Put("m.pgm", Pattern(8 << 20));
  Settings settings = TestConfig(server.endpoint());
  settings.DownloadTimeout = std::chrono::seconds(2);
  MemorySink uncapped;
  ASSERT_TRUE(Fetch(settings, "m.pgm", uncapped, nullptr, kOneAttempt).ok());
  settings.MaxBytesPerSecond = 256 * 1024;  // 32 seconds for the object
  MemorySink capped;
  Error err = Fetch(settings, "m.pgm", capped, nullptr, kOneAttempt);
  EXPECT_TRUE(err.Is(ErrorKind::kStalled)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("timed out"));
}

// The system's clock, but for a wall clock that the test sets and steps,
// as NTP steps it.
class SteppedWallClock final : public Clock {
 public:
  explicit SteppedWallClock(WallTime wall) : base_(wall), since_(SystemClock::Get().Steady()) {}
  WallTime Now() override {
    std::lock_guard lock(mu_);
    return base_ + std::chrono::duration_cast<WallTime::duration>(SystemClock::Get().Steady() - since_);
  }
  SteadyTime Steady() override { return SystemClock::Get().Steady(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    return SystemClock::Get().SleepFor(d, stop);
  }
  using Clock::SleepFor;
  void SetWall(WallTime wall) {
    std::lock_guard lock(mu_);
    base_ = wall;
    since_ = SystemClock::Get().Steady();
  }

 private:
  std::mutex mu_;
  WallTime base_;
  SteadyTime since_;
};

// A memory sink that notes when each piece of the body arrived.
class TimedSink : public MemorySink {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    pieces.emplace_back(SystemClock::Get().Steady(), static_cast<int64_t>(bytes.size()));
    return MemorySink::Write(bytes);
  }
  int64_t BusiestSecond(SteadyTime from, SteadyTime to) {
    std::lock_guard lock(mu_);
    return testing::BusiestSecond(pieces, from, to);
  }
  std::mutex mu_;
  std::vector<std::pair<SteadyTime, int64_t>> pieces;
};

// Local time 11:59:58 in UTC, whatever the test machine's zone.
class ScheduleTest : public S3ClientTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static WallTime At(int hour, int minute, int second) {
    return WallTime(std::chrono::seconds(1798761600 + hour * 3600 + minute * 60 + second));  // 2027-01-01
  }
  std::optional<std::string> saved_tz_;
};

// The slot's cap holds the body to it in every second, and a wall clock
// stepped into the next slot moves the download to that slot's cap at once.
TEST_F(ScheduleTest, TheSlotInForceCapsEverySecondOfTheBody) {
  constexpr int64_t kSlow = 64 << 10, kFast = 512 << 10;
  ObjectServer server;
  const std::string object = Pattern(512 << 10);
  server.Put("m.pgm", object);
  Settings settings = TestConfig(server.endpoint());
  settings.BandwidthSchedule = BandwidthSchedule::Parse("00:00,64k 12:00,512k 13:00,64k").value;
  SteppedWallClock clock(At(11, 0, 0));
  TimedSink sink;
  ObjectFetch fetch;
  const SteadyTime start = clock.Steady();
  std::jthread step([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    clock.SetWall(At(12, 0, 0));
  });
  Error err = S3Client(settings, clock, kOneAttempt).Download("m.pgm", "", sink, fetch);
  const SteadyTime end = clock.Steady();
  step.join();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.body, object);
  const SteadyTime stepped = start + std::chrono::milliseconds(1500);
  EXPECT_LE(sink.BusiestSecond(start, stepped), kSlow + kSlow / 20);
  // A piece read just before the step may still be paced at the slow cap.
  EXPECT_LE(sink.BusiestSecond(stepped + std::chrono::milliseconds(100), end), kFast + kFast / 20);
  // At 64 KiB/s throughout it would take 8 s.
  EXPECT_LT(end - start, std::chrono::seconds(6)) << "the fast slot took over";
  // The slow slot's connection takes in little before it is read; the fast
  // one's would hold its cap back, so the body goes on over a new one.
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(ObjectServer::Header(requests[1], "Range"), ::testing::StartsWith("bytes="));
}

// MaxBytesPerSecond, the slot and a metered link's cap: the lowest holds.
TEST_F(ScheduleTest, TheLowestCapHolds) {
  constexpr int64_t kCap = 128 << 10;
  ObjectServer server;
  server.Put("m.pgm", Pattern(160 << 10));
  struct Case {
    int64_t max;
    const char* timetable;
    int64_t metered_cap;  // 0: an unmetered link
  };
  const Case cases[] = {{kCap, "1M", 0}, {4 << 20, "128k", 0}, {0, "1M", kCap}, {kCap, "off", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max << " " << c.timetable << " " << c.metered_cap);
    Settings settings = TestConfig(server.endpoint());
    settings.MaxBytesPerSecond = c.max;
    settings.BandwidthSchedule = BandwidthSchedule::Parse(c.timetable).value;
    LinkPolicy link(OnMetered::kCap, c.metered_cap);
    link.SetMetered(c.metered_cap > 0);
    SteppedWallClock clock(At(11, 0, 0));
    TimedSink sink;
    ObjectFetch fetch;
    S3Client client(settings, clock, kOneAttempt);
    client.set_link(&link);
    const SteadyTime start = clock.Steady();
    ASSERT_TRUE(client.Download("m.pgm", "", sink, fetch).ok());
    EXPECT_LE(sink.BusiestSecond(start, clock.Steady()), kCap + kCap / 20);
  }
}

// On a link that turns metered, OnMetered wait stops the body at once,
// keeping what came; while metered nothing is asked for; once unmetered the
// download goes on with a range, and no byte crosses twice.
TEST_F(S3ClientTest, AMeteredLinkStopsTheBodyAndItGoesOnWithARange) {
  ObjectServer server;
  const std::string object = Pattern(1 << 20);
  server.Put("m.pgm", object);
  Settings settings = TestConfig(server.endpoint());
  settings.MaxBytesPerSecond = 256 << 10;  // four seconds for the object
  LinkPolicy link(OnMetered::kWait, 0);
  S3Client client(settings, SystemClock::Get(), kOneAttempt);
  client.set_link(&link);
  MemorySink sink;
  ObjectFetch fetch;
  SteadyTime metered_at;
  std::jthread turn([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    metered_at = SystemClock::Get().Steady();
    link.SetMetered(true);
  });
  Error err = client.Download("m.pgm", "", sink, fetch);
  const SteadyTime stopped = SystemClock::Get().Steady();
  turn.join();
  ASSERT_TRUE(err.Is(ErrorKind::kDeferred)) << err.text();
  EXPECT_LT(stopped - metered_at, std::chrono::milliseconds(500)) << "stops at once";
  EXPECT_EQ(sink.kept, 1);
  EXPECT_GT(sink.body.size(), 0u);
  EXPECT_LT(sink.body.size(), object.size());
  ASSERT_EQ(server.requests().size(), 1u);

  ObjectFetch held;
  EXPECT_TRUE(client.Download("m.pgm", "", sink, held).Is(ErrorKind::kDeferred));
  EXPECT_EQ(held.attempts, 0);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is asked for while metered";

  link.SetMetered(false);
  const size_t had = sink.body.size();
  ObjectFetch rest;
  err = client.Download("m.pgm", "", sink, rest);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sink.body, object);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(ObjectServer::Header(server.requests()[1], "Range"), "bytes=" + std::to_string(had) + "-");
  EXPECT_LE(fetch.body_bytes + rest.body_bytes, static_cast<int64_t>(object.size()) * 105 / 100);
}

// A body that stalls (the server sends nothing) still stops within about a
// second of the link turning metered: libcurl's progress calls look.
TEST_F(S3ClientTest, AStalledBodyStopsWhenTheLinkTurnsMetered) {
  CannedServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\n\r\n"
      "only this much",
      /*hold_open=*/true);
  LinkPolicy link(OnMetered::kWait, 0);
  S3Client client(TestConfig(server.endpoint()), SystemClock::Get(), kOneAttempt);
  client.set_link(&link);
  MemorySink sink;
  ObjectFetch fetch;
  std::jthread turn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    link.SetMetered(true);
  });
  const SteadyTime start = SystemClock::Get().Steady();
  Error err = client.Download("m.pgm", "", sink, fetch);
  EXPECT_TRUE(err.Is(ErrorKind::kDeferred)) << err.text();
  EXPECT_LT(SystemClock::Get().Steady() - start, std::chrono::seconds(3));
  EXPECT_EQ(sink.body, "only this much");
  EXPECT_EQ(sink.kept, 1);
}

// A probe learns what an object is from the head of a GetObject of its
// first byte: no body is fetched, even from a server that ignores ranges.
TEST_F(S3ClientTest, AProbeReadsTheObjectsHeadAlone) {
  const std::string object = Pattern(200000);
  for (const ObjectServer::Quirk quirk : {ObjectServer::Quirk::kNone, ObjectServer::Quirk::kIgnoreRange}) {
    SCOPED_TRACE(static_cast<int>(quirk));
    ObjectServer server;
    server.SetQuirk(quirk);
    server.Put("m.pgm", object);
    const S3Client client(TestConfig(server.endpoint()), SystemClock::Get());
    const Result<BodyHead> head = client.Probe("m.pgm");
    ASSERT_TRUE(head.ok()) << head.error.text();
    EXPECT_EQ(head.value.etag, server.Etag("m.pgm"));
    EXPECT_EQ(head.value.md5, server.Etag("m.pgm").substr(1, 32));
    EXPECT_EQ(head.value.object_size, 200000);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(ObjectServer::Header(server.requests()[0], "Range"), "bytes=0-0");
    EXPECT_TRUE(client.Probe("none.pgm").error.Is(ErrorKind::kNotFound));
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
    EXPECT_EQ(S3Client(TestConfig(c.endpoint), SystemClock::Get()).ObjectUrl(c.key, ""), c.want);
  }
}

TEST_F(S3ClientTest, KeysThatLeaveTheBucketAreRefusedBeforeSending) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (const std::string key : {"..", ".", "../otherbucket/secret.pgm", "maps/../../x", "a//b",
                                "/maps/a.pgm", "maps/a.pgm/", "maps/./a.pgm"}) {
    SCOPED_TRACE(key);
    MemorySink sink;
    Error err = Fetch(TestConfig(server.endpoint()), key, sink);
    EXPECT_THAT(err.text(), HasSubstr("InvalidParameter"));
    EXPECT_TRUE(sink.heads.empty());
  }
  EXPECT_EQ(server.connections(), 0);
  // Dots inside a segment are ordinary names.
  Upload(prefix_ + "maps/..a/b..pgm", "dots", dir_);
  MemorySink sink;
  ASSERT_TRUE(Fetch(TestConfig(), prefix_ + "maps/..a/b..pgm", sink).ok());
  EXPECT_EQ(sink.body, "dots");
}

// Through an HTTPS proxy, the proxy's CONNECT answer is a 2xx header block
// of its own: it must not begin the body (and so replace the file), and no
// descriptor may leak.
TEST_F(S3ClientTest, ProxyConnectAnswerBeginsNoBody) {
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  // Counted after the first attempt: a connection kept from an earlier
  // download is closed by the first failure.
  long fds_before = 0;
  for (int i = 0; i < 5; ++i) {
    if (i == 1) fds_before = open_fds();
    // The proxy agrees to the tunnel, then hangs up: the TLS handshake fails.
    CannedServer proxy("HTTP/1.1 200 Connection established\r\n\r\n");
    ::setenv("https_proxy", ("http://" + proxy.endpoint()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    MemorySink sink;
    Error err = Fetch(TestConfig("https://s3.invalid:12000"), "k", sink);
    ::unsetenv("https_proxy");
    EXPECT_THAT(err.text(), HasSubstr("RequestError"));
    EXPECT_THAT(proxy.request(), ::testing::StartsWith("CONNECT s3.invalid:12000 HTTP/1.1"));
    EXPECT_TRUE(sink.heads.empty()) << "the proxy's answer reached the sink";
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
    MemorySink sink;
    Error err = Fetch(config, "k", sink);
    EXPECT_THAT(err.text(), HasSubstr("object larger than the limit of 1000 bytes"));
    EXPECT_LE(sink.body.size(), 1000u);
  }
  // At the limit exactly it is fine.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
  config.Endpoint = server.endpoint();
  MemorySink sink;
  ASSERT_TRUE(Fetch(config, "k", sink).ok());
  EXPECT_EQ(sink.body, std::string(1000, 'b'));
}

// A server that keeps a download alive with a trickle of bytes, too fast for
// the stall limit, is cut by the total time bound, whatever attempts are
// left.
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
    const std::string head = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 1000\r\n\r\n";
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) done = true;
    for (int i = 0; i < 1000 && !done; ++i) {
      if (::send(c, "x", 1, MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(c);
  });
  Settings config = TestConfig("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  config.DownloadTimeout = std::chrono::seconds(1);
  MemorySink sink;
  ObjectFetch fetch;
  Error err = Fetch(config, "k", sink, &fetch);
  done = true;
  trickle.join();
  ::close(fd);
  EXPECT_THAT(err.text(), HasSubstr("timed out"));
  EXPECT_EQ(fetch.attempts, 1) << "no time was left for another";
}

TEST_F(S3ClientTest, DownloadThatStallsFails) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'),
                      /*hold_open=*/true);
  Settings config = TestConfig(server.endpoint());
  config.StallTimeout = std::chrono::seconds(1);
  config.DownloadTimeout = std::chrono::seconds(30);  // not the bound under test
  const auto before = std::chrono::steady_clock::now();
  MemorySink sink;
  Error err = Fetch(config, "k", sink, nullptr, kOneAttempt);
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
  MemorySink stall_sink;
  Error stalled = Fetch(stall_config, "maps/NoSuchKey.pgm", stall_sink, nullptr, kOneAttempt);
  EXPECT_THAT(stalled.text(), HasSubstr("NoSuchKey"));
  EXPECT_EQ(stalled.kind(), ErrorKind::kStalled) << stalled.text();

  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  MemorySink sink;
  Error refused = Fetch(TestConfig(closed), "InvalidParameter", sink);
  EXPECT_EQ(refused.kind(), ErrorKind::kConnection) << refused.text();
}

}  // namespace
}  // namespace robotsync::s3
