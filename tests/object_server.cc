/*
 * Serves stored objects over plain HTTP/1.1 on a loopback port, with conditional and ranged reads
 * and faults that a test can switch on. An accept thread starts one thread per connection, which
 * cuts requests out of its byte stream and sends back whatever Answer builds. Test code changes
 * the objects, the refusal and the extra headers while those threads run, so these and the request
 * log are guarded by mu_.
 */
#include "object_server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_db.h"
#include "test_files.h"

namespace robotsync::testing {
namespace {

// Bounds how long a thread idle in poll takes to notice stopping_, and so how long the destructor
// waits for it.
constexpr int kServerPollMs = 100;

// header_lines goes in verbatim before Content-Length, so each line in it must bring its own CRLF.
std::string ErrorAnswer(const std::string& status, const std::string& code,
                        const std::string& header_lines = "") {
  const std::string body = "<Error><Code>" + code + "</Code><Message>" + code +
                           "</Message></Error>";
  return "HTTP/1.1 " + status + "\r\n" + header_lines + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

ObjectServer::ObjectServer() {
  listen_fd_ = ListenOnLoopback(&port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ObjectServer::~ObjectServer() {
  stopping_ = true;
  // With the accept thread gone first, no connection can be added after the swap below.
  accept_thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  // Joined without mu_, because a connection thread may still need it in Answer to finish.
  for (std::thread& t : connections) t.join();
  ::close(listen_fd_);
}

void ObjectServer::Put(const std::string& key, const std::string& body, const std::string& etag) {
  std::lock_guard lock(mu_);
  objects_[key] = {body, etag.empty() ? Md5Etag(body) : etag};
}

std::string ObjectServer::Etag(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? "" : it->second.etag;
}

void ObjectServer::SetExtraHeaders(const std::string& lines) {
  std::lock_guard lock(mu_);
  extra_headers_ = lines;
}

// An empty status turns refusals off again, as Answer tests only that field.
void ObjectServer::SetRefusal(const std::string& status, const std::string& code,
                              const std::string& header_lines) {
  std::lock_guard lock(mu_);
  refusal_ = {status, code, header_lines};
}

std::vector<std::string> ObjectServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::chrono::steady_clock::time_point> ObjectServer::request_times() {
  std::lock_guard lock(mu_);
  return request_times_;
}

std::string ObjectServer::Header(const std::string& request, const std::string& name) {
  size_t at = request.find("\r\n");
  while (at != std::string::npos) {
    const size_t start = at + 2;
    const size_t end = request.find("\r\n", start);
    const std::string line = request.substr(start, end - start);
    // The colon must follow the name directly, so "Range" does not match "Range-Unit: x". From
    // "range: bytes=5-" it yields "bytes=5-".
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      const size_t value = line.find_first_not_of(' ', name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = end;
  }
  return "";
}

void ObjectServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kServerPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ObjectServer::Serve(int fd) {
  std::string in;
  char buf[16384];
  while (!stopping_) {
    // Bytes after the blank line stay in the buffer, so a second request that came along is
    // answered without another recv.
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kServerPollMs) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    const std::string request = in.substr(0, end + 4);
    in.erase(0, end + 4);
    const std::string answer = Answer(request);
    size_t sent = 0;
    while (sent < answer.size()) {
      // A large body may take several sends. MSG_NOSIGNAL makes a closed peer an error here
      // instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (sent < answer.size()) break;
  }
  ::close(fd);
}

std::string ObjectServer::Answer(const std::string& request) {
  Object object;
  std::string extra;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    // Logged before the refusal check, so refused requests count too, and under one lock, so both
    // logs share their indexes.
    requests_.push_back(request);
    request_times_.push_back(std::chrono::steady_clock::now());
    if (!refusal_.status.empty()) {
      return ErrorAnswer(refusal_.status, refusal_.code, refusal_.header_lines);
    }
    // Skips the first path segment: in "GET /bucket/maps/a HTTP/1.1" path is 4, key_at is 12 and
    // the key is "maps/a".
    const size_t path = request.find(' ') + 1;
    const size_t key_at = request.find('/', path + 1) + 1;
    const std::string key = request.substr(key_at, request.find(' ', key_at) - key_at);
    if (auto it = objects_.find(key); it != objects_.end()) {
      // Copied, so the answer can be built unlocked while a Put replaces the object.
      object = it->second;
      found = true;
    }
    extra = extra_headers_;
  }
  if (!found) return ErrorAnswer("404 Not Found", "NoSuchKey");
  const Quirk quirk = quirk_;
  const std::string if_match = Header(request, "If-Match");
  if (!if_match.empty() && if_match != object.etag && quirk != Quirk::kIgnoreIfMatch) {
    return ErrorAnswer("412 Precondition Failed", "PreconditionFailed");
  }
  if (Header(request, "If-None-Match") == object.etag) {
    return "HTTP/1.1 304 Not Modified\r\nETag: " + object.etag + "\r\n\r\n";
  }
  const std::string range = Header(request, "Range");
  const std::string head = "ETag: " + object.etag + "\r\n" + extra;
  const size_t size = object.body.size();
  if (range.rfind("bytes=", 0) == 0 && quirk != Quirk::kIgnoreRange) {
    // For ten bytes, "bytes=4-" gives "bytes 4-9/10" and length 6; kRangeElsewhere makes that 5-9
    // and length 5. A start of 10 gets the 416.
    size_t first = std::stoul(range.substr(6));
    if (quirk == Quirk::kRangeElsewhere) ++first;
    if (first >= size) return ErrorAnswer("416 Range Not Satisfiable", "InvalidRange");
    return "HTTP/1.1 206 Partial Content\r\n" + head + "Content-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(size - 1) + "/" + std::to_string(size) +
           "\r\nContent-Length: " + std::to_string(size - first) + "\r\n\r\n" +
           object.body.substr(first);
  }
  return "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
         object.body;
}

}  // namespace robotsync::testing
