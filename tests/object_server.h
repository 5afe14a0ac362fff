#ifndef ROBOT_SYNC_TESTS_OBJECT_SERVER_H_
#define ROBOT_SYNC_TESTS_OBJECT_SERVER_H_

// Test only: an S3 stand-in on 127.0.0.1 that answers GetObject with what
// the pinned S3 server lacks (If-Match), and misbehaves on request. It
// answers "GET /<bucket>/<key>" from the objects put in it: "Range:
// bytes=N-" with 206 and Content-Range, "If-Match" with 412,
// "If-None-Match" with 304, a missing key with NoSuchKey. It reads no
// signature. Connections are kept alive, one thread each.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace robotsync::testing {

class ObjectServer {
 public:
  enum class Quirk {
    kNone,
    kIgnoreRange,     // a range is answered with the whole object (200)
    kRangeElsewhere,  // a range is answered from one byte later
    kIgnoreIfMatch,   // If-Match is not looked at
  };

  ObjectServer();
  ~ObjectServer();
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // "etag" as sent, quotes included; empty: the quoted MD5 of "body".
  void Put(const std::string& key, const std::string& body, const std::string& etag = "");
  // The ETag "key" is served with.
  std::string Etag(const std::string& key);
  void SetQuirk(Quirk quirk) { quirk_ = quirk; }
  // Header lines ("Name: value\r\n" each) added to every answer that
  // carries an object.
  void SetExtraHeaders(const std::string& lines);
  // Every request is refused from now on with "status" ("503 Slow Down"),
  // an S3 error body of "code" and these header lines, as a busy store
  // sheds load; an empty status serves objects again.
  void SetRefusal(const std::string& status, const std::string& code = "",
                  const std::string& header_lines = "");

  // The head of every request so far, in order, and when each arrived.
  std::vector<std::string> requests();
  std::vector<std::chrono::steady_clock::time_point> request_times();
  // The value of header "name" in "request"; empty when it has none.
  static std::string Header(const std::string& request, const std::string& name);

 private:
  struct Object {
    std::string body;
    std::string etag;
  };
  void AcceptLoop();
  void Serve(int fd);
  std::string Answer(const std::string& request);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Quirk> quirk_{Quirk::kNone};
  std::mutex mu_;
  std::map<std::string, Object> objects_;  // guarded by mu_
  std::string extra_headers_;              // guarded by mu_
  struct Refusal {
    std::string status;
    std::string code;
    std::string header_lines;
  };
  Refusal refusal_;                        // guarded by mu_
  std::vector<std::string> requests_;      // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> request_times_;  // guarded by mu_
  std::vector<std::thread> connections_;   // guarded by mu_
  std::thread accept_thread_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_OBJECT_SERVER_H_
