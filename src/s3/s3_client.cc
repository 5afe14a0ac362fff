#include "s3/s3_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <cctype>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/liveness.h"
#include "link/rate_pacer.h"
#include "log/log.h"
#include "s3/etag.h"
#include "s3/response_head.h"

namespace robotsync::s3 {
namespace {

constexpr const char* kRegionSigner = "aws:amz:us-east-1:s3";
// SHA-256 of the empty payload of a GET.
constexpr const char* kEmptyPayloadHash =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kMaxErrorBody = 64 * 1024;

std::string PercentEncodeSegment(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A key every segment of which names something inside the bucket: no
// empty, "." or ".." segment, which a server or proxy may resolve to
// another bucket or the bucket list.
bool IsSafeKey(std::string_view key) {
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string_view segment = key.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Why a GetObject of "key" cannot be sent with "settings"; nothing is sent.
Error CheckRequest(const std::string& key, const Settings& settings) {
  auto refused = [](std::string why) {
    return Error(ErrorKind::kInvalidParameter, "InvalidParameter: " + std::move(why));
  };
  if (key.empty()) {
    return refused("1 validation error(s) found. minimum field size of 1, GetObjectInput.Key.");
  }
  if (!IsSafeKey(key)) {
    return refused(log::Sprintf(
        "the key %q has an empty, \".\" or \"..\" segment and would leave its bucket", key));
  }
  if (settings.Bucket.empty()) {
    return refused("1 validation error(s) found. minimum field size of 1, GetObjectInput.Bucket.");
  }
  if (settings.Endpoint.empty()) return refused("no object-storage endpoint is configured");
  return Error::Ok();
}

// libcurl's global set-up runs once, before the first handle is made.
std::once_flag g_curl_once;

// The calling thread's HTTP client, kept from one download to the next so
// that its connection to the object store stays open for the next image
// (and its DNS and TLS session caches with it). Every option is set for
// each request and cleared after it by Done, so that the kept client holds
// no pointer into a finished request's buffers.
class ThreadClient {
 public:
  // Null when libcurl cannot make a client.
  static CURL* Get() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Handle& handle = Slot();
    if (!handle) handle.reset(curl_easy_init());
    return handle.get();
  }
  // After a request: a failed one leaves nothing of its connection trusted,
  // and the next starts afresh.
  static void Done(bool failed) {
    Handle& handle = Slot();
    if (failed) {
      handle.reset();
    } else if (handle) {
      curl_easy_reset(handle.get());
    }
  }

 private:
  using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
  static Handle& Slot() {
    thread_local Handle handle(nullptr, &curl_easy_cleanup);
    return handle;
  }
};

}  // namespace

S3Client::S3Client(Settings settings, Clock& clock, RetryPolicy retry, RandomSource random)
    : settings_(std::move(settings)),
      clock_(clock),
      retry_(retry),
      random_(random ? std::move(random) : SeededRandom()) {}

std::string S3Client::ObjectUrl(const std::string& key, const std::string& version_id) const {
  std::string url = settings_.Endpoint;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    url.insert(0, settings_.DisableSSL ? "http://" : "https://");
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "/" + s + "/".
  url += '/';
  url += PercentEncodeSegment(settings_.Bucket);
  url += '/';
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    url += PercentEncodeSegment(key.substr(start, slash - start));
    if (slash == std::string::npos) break;
    url += "/";
    start = slash + 1;
  }
  if (!version_id.empty()) {
    url += "?versionId=";
    url += PercentEncodeSegment(version_id);
  }
  return url;
}

namespace {

// What one request came to.
struct Attempt {
  // In: the settings, the sink, and what the sink held when the request
  // was made; the link, the clock and the download's pacer, when the body
  // is paced or may be held back.
  const Settings* settings = nullptr;
  BodySink* sink = nullptr;
  BodySink::Held held;
  const LinkPolicy* link = nullptr;
  Clock* clock = nullptr;
  RatePacer* pacer = nullptr;
  // The link held the download back: the transfer stopped, keeping what
  // arrived.
  bool deferred = false;
  // The connection's receive buffer (see ReceiveBuffer); 0: the system's.
  int64_t receive_buffer = 0;
  // The cap changed so that the connection's receive buffer no longer fits
  // it: the transfer stopped, keeping what arrived, to go on over a new one.
  bool repace = false;
  // Only the object's head is wanted (Probe): the transfer stops there.
  bool probe = false;
  std::optional<BodyHead> probed;

  ResponseHead head;
  CURLcode rc = CURLE_OK;
  char curl_error[CURL_ERROR_SIZE] = {};
  // The sink took the answer that carries the object.
  bool began = false;
  // A 206 that does not continue what the sink holds.
  bool not_a_continuation = false;
  // The sink's own failure, or the object past its size limit.
  Error sink_error;
  std::string error_body;
  int64_t received = 0;  // body bytes of this request
  int64_t object_bytes = 0;  // bytes of the object up to the last received
};

bool Is2xx(long status) { return status >= 200 && status < 300; }

// The lower of two caps in bytes a second, where 0 is none.
int64_t Lower(int64_t cap, int64_t rate) { return rate > 0 && (cap <= 0 || rate < cap) ? rate : cap; }

// The lowest of the caps in force now; 0: none.
int64_t CapNow(const Settings& settings, const LinkPolicy* link, Clock& clock) {
  int64_t cap = settings.MaxBytesPerSecond;
  if (!settings.BandwidthSchedule.empty()) {
    // The slot of the robot's local time: a wall clock that steps moves to
    // the slot of its new time; the pacing itself is on the monotonic one.
    const std::time_t now = static_cast<std::time_t>(UnixSeconds(clock.Now()));
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) cap = Lower(cap, settings.BandwidthSchedule.RateAt(local));
  }
  return link != nullptr ? Lower(cap, link->Cap()) : cap;
}

// The lowest cap that may come into force during the download; 0: none.
int64_t LowestCap(const Settings& settings, const LinkPolicy* link) {
  const int64_t cap = Lower(settings.MaxBytesPerSecond, settings.BandwidthSchedule.LowestCap());
  return link != nullptr ? Lower(cap, link->CapWhenMetered()) : cap;
}

// What a capped connection may take in before the body is read: the
// receive buffer fills in the first round trip, and crosses the link on top
// of what the pacer lets through, so under a slow cap it is kept to a
// twentieth of a second at the cap (at least 4 KiB). A cap fast enough for
// the system's own buffer (autotuned from 128 KiB) to stay within that
// keeps it; 0.
int64_t ReceiveBuffer(int64_t cap) {
  constexpr int64_t kLeast = 4 << 10, kSystem = 64 << 10;
  if (cap <= 0 || cap / 20 >= kSystem) return 0;
  return std::max(cap / 20, kLeast);
}

Error Deferred() {
  return Error(ErrorKind::kDeferred,
               "the link is metered: the download waits for an unmetered link");
}

Error TooLarge(int64_t limit) {
  return Error(log::Sprintf("object larger than the limit of %d bytes", limit));
}

// The answer carrying the object arrived whole in its head: it goes to the
// sink, unless it is a part that does not continue what the sink holds.
// False stops the transfer.
bool BeginBody(Attempt& a) {
  const ResponseHead& h = a.head;
  BodyHead body;
  body.etag = IsSendableEtag(h.etag) ? h.etag : "";
  if (a.settings->CheckMD5 && !h.opaque_etag) body.md5 = Md5OfEtag(h.etag);
  if (a.probe) {
    body.object_size = h.status == 206 ? h.range_size : h.content_length;
    a.probed = body;
    return false;
  }
  if (h.status == 206) {
    // Only what was asked for: the rest of the held bytes' own object, to
    // its end, and an MD5 to check the whole file by when they came from
    // an earlier pull.
    const BodySink::Held& held = a.held;
    const bool continues =
        held.bytes > 0 && h.range_first == held.bytes && h.range_size > 0 &&
        h.range_last == h.range_size - 1 &&
        (held.object_size < 0 || held.object_size == h.range_size) && body.etag == held.etag &&
        (!held.needs_md5 || !body.md5.empty());
    if (!continues) {
      a.not_a_continuation = true;
      return false;
    }
    body.first_byte = h.range_first;
    body.object_size = h.range_size;
  } else {
    body.object_size = h.content_length;
  }
  if (body.object_size > a.settings->MaxObjectSize) {
    a.sink_error = TooLarge(a.settings->MaxObjectSize);
    return false;
  }
  a.object_bytes = body.first_byte;
  a.sink_error = a.sink->Begin(body);
  a.began = a.sink_error.ok();
  return a.began;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const bool was_ended = a->head.ended;
  a->head.Add(std::string_view(data, size * n));
  // The head of a proxy's CONNECT answer never reaches here (suppressed),
  // and a second 2xx head must not begin the body again.
  if (a->head.ended && !was_ended && Is2xx(a->head.status) && !a->began) {
    if (!BeginBody(*a)) return 0;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t len = size * n;
  if (!a->began) {
    if (a->error_body.size() < kMaxErrorBody) a->error_body.append(data, len);
    return len;
  }
  if (a->object_bytes + static_cast<int64_t>(len) > a->settings->MaxObjectSize) {
    a->sink_error = TooLarge(a->settings->MaxObjectSize);
    return 0;
  }
  a->sink_error = a->sink->Write(std::string_view(data, len));
  if (a->sink_error) return 0;
  a->received += static_cast<int64_t>(len);
  a->object_bytes += static_cast<int64_t>(len);
  if (a->link != nullptr && a->link->Holding()) {
    a->deferred = true;  // this piece is kept; no more is read
    return 0;
  }
  if (a->pacer != nullptr) {
    const int64_t cap = CapNow(*a->settings, a->link, *a->clock);
    if (ReceiveBuffer(cap) != a->receive_buffer && IsSendableEtag(a->head.etag)) {
      a->repace = true;  // this piece is kept; the rest comes over a new connection
      return 0;
    }
    const Duration wait = a->pacer->Debit(static_cast<int64_t>(len), cap);
    if (wait > Duration::zero()) a->clock->SleepFor(wait);
  }
  return len;
}

// Before a connection is made: the receive buffer that its cap wants.
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  const auto* a = static_cast<const Attempt*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && a->receive_buffer > 0) {
    const int bytes = static_cast<int>(a->receive_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
  return CURL_SOCKOPT_OK;
}

// Called by libcurl while the transfer runs, at least once a second even
// when no byte comes: a link that holds downloads back stops it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if (a->link == nullptr || !a->link->Holding()) return 0;
  a->deferred = true;
  return 1;
}

// A signed GET of "url" into "a", bounded by the stall limit and
// "time_left"; libcurl's own reason goes to a.curl_error.
void SetOptions(CURL* c, const Settings& settings, const std::string& url, curl_slist* headers,
                Duration time_left, Attempt* a) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, kRegionSigner);
  curl_easy_setopt(c, CURLOPT_USERNAME, settings.AccessKey.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings.SecretKey.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, a);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, a);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, a->curl_error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.StallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.StallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(time_left.count(), 1)));
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A capped body is read in pieces small enough for the pacer to keep
  // every second within its bound.
  if (const int64_t lowest = LowestCap(settings, a->link); lowest > 0) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(RatePacer::PieceSize(lowest)));
    // A connection with a buffer of its own is made for this request and
    // not kept for another.
    a->receive_buffer = ReceiveBuffer(CapNow(settings, a->link, *a->clock));
    if (a->receive_buffer > 0) {
      curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
      curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, a);
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  if (a->link != nullptr && a->link->mode() == OnMetered::kWait) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, a);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
}

// The request's own header lines: the payload hash it is signed with, and
// its condition.
Result<std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>> RequestHeaders(
    const BodySink::Held& held, const std::string& if_none_match, bool probe) {
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  std::vector<std::string> lines = {kEmptyPayloadHash};
  if (probe) {
    lines.push_back("Range: bytes=0-0");
  } else if (held.bytes > 0) {
    lines.push_back(log::Sprintf("Range: bytes=%d-", held.bytes));
    lines.push_back("If-Match: " + held.etag);
  } else if (IsSendableEtag(if_none_match)) {
    // A held ETag that is not fit to send means a plain fetch.
    lines.push_back("If-None-Match: " + if_none_match);
  }
  for (const std::string& line : lines) {
    curl_slist* more = curl_slist_append(list.get(), line.c_str());
    if (more == nullptr) return {std::move(list), Error("RequestError: cannot build the request")};
    list.release();
    list.reset(more);
  }
  return {std::move(list), Error::Ok()};
}

// One request of "url" for what "a.sink" does not hold.
void Get(const std::string& url, const std::string& if_none_match, Duration time_left,
         Attempt& a) {
  CURL* curl = ThreadClient::Get();
  if (curl == nullptr) {
    a.sink_error = Error("RequestError: cannot create an HTTP client");
    return;
  }
  auto headers = RequestHeaders(a.held, if_none_match, a.probe);
  if (!headers.ok()) {
    a.sink_error = headers.error;
    return;
  }
  SetOptions(curl, *a.settings, url, headers.value.get(), time_left, &a);
  {
    // Bounded by the stall and total-time limits of the options.
    auto waiting = NormalWaitHere();
    a.rc = curl_easy_perform(curl);
  }
  // A refusal (or a transfer that broke) leaves nothing of its connection
  // trusted; a 304 or a whole object keeps it for the next image.
  ThreadClient::Done(a.rc != CURLE_OK || a.head.status >= 400 || a.probe);
}

// The error of a request that the server refused ("a.head.status" >= 300).
Error RefusedBy(const Attempt& a) {
  const std::string code = XmlElement(a.error_body, "Code");
  const std::string message = XmlElement(a.error_body, "Message");
  Error err(code == "NoSuchKey" ? ErrorKind::kNotFound : ErrorKind::kOther,
            log::Sprintf("%s: %s (status code: %d)", code.empty() ? "HTTPError" : code,
                         message.empty() ? "the server refused the request" : message,
                         a.head.status));
  if (std::optional<Pushback> asked = StorePushback(a.head, code, a.clock->NowUnix())) {
    return std::move(err).WithPushback(*asked);
  }
  return err;
}

// libcurl's own words for why the transfer of "a" broke.
std::string TransferDetail(const Attempt& a) {
  return a.curl_error[0] ? a.curl_error : curl_easy_strerror(a.rc);
}

// The kind of a transfer that broke: bytes that stopped coming for the
// stall bound, or a download past its total time, is a stall; anything
// else (no connection, one that dropped, a refused handshake) a connection
// error.
ErrorKind TransferKind(const Attempt& a) {
  return a.rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kStalled : ErrorKind::kConnection;
}

// A request that broke before any answer carrying the object began.
Error SendFailed(const Attempt& a) {
  return Error(TransferKind(a), "RequestError: send request failed: " + TransferDetail(a));
}

// One GetObject of the first byte of "key", within "time_left": the
// transfer stops at the answer's head.
Attempt ProbeOnce(const Settings& settings, Clock& clock, const std::string& url,
                  Duration time_left) {
  Attempt a;
  a.settings = &settings;
  a.clock = &clock;
  a.probe = true;
  Get(url, "", time_left, a);
  return a;
}

}  // namespace

Error S3Client::Download(const std::string& key, const std::string& version_id, BodySink& sink,
                         ObjectFetch& fetch) const {
  if (Error err = CheckRequest(key, settings_)) return err;
  const std::string url = ObjectUrl(key, version_id);
  const SteadyTime deadline = clock_.Steady() + settings_.DownloadTimeout;
  fetch.not_modified = false;
  fetch.body_failed = false;
  // One for every attempt, so that a pause between them is no burst; none
  // when no cap can come into force, and the body is not looked at.
  RatePacer pacer(clock_);
  const bool paced = LowestCap(settings_, link_) > 0;
  // Connections made anew for a cap that changed; not failed attempts.
  constexpr int kMostRepaces = 8;
  int repaces = 0;
  Error last;
  for (int attempt = 1; attempt <= retry_.max_attempts; ++attempt) {
    if (link_ != nullptr && link_->Holding()) return Deferred();
    const Duration time_left =
        std::chrono::duration_cast<Duration>(deadline - clock_.Steady());
    if (time_left <= Duration::zero()) break;
    Attempt a;
    a.settings = &settings_;
    a.sink = &sink;
    a.held = sink.held();
    a.link = link_;
    a.clock = &clock_;
    a.pacer = paced ? &pacer : nullptr;
    Get(url, fetch.if_none_match, time_left, a);
    ++fetch.attempts;
    fetch.body_bytes += a.received;
    if (a.began) fetch.etag = IsSendableEtag(a.head.etag) ? a.head.etag : "";
    if (a.deferred && a.rc != CURLE_OK) {
      // What arrived is kept, to be continued once the link is unmetered.
      if (a.began) sink.Keep();
      return Deferred();
    }
    if (a.repace && a.rc != CURLE_OK && a.began && repaces < kMostRepaces) {
      ++repaces;
      --attempt;
      sink.Keep();
      continue;
    }

    const bool continuing = a.held.bytes > 0;
    if (a.not_a_continuation || (continuing && (a.head.status == 412 || a.head.status == 416))) {
      // The held bytes are of another object now, or the server answered
      // with another part: they go, and the object comes whole at once.
      sink.Drop();
      continue;
    }
    // A 304 answers only the question that was asked.
    if (a.rc == CURLE_OK && a.head.status == 304 && !continuing &&
        IsSendableEtag(fetch.if_none_match)) {
      fetch.not_modified = true;
      return Error::Ok();
    }
    if (!a.began && a.sink_error.ok() && a.head.status >= 300) return RefusedBy(a);
    if (a.sink_error) {
      // The sink could not take the body, or the object is too large.
      sink.Drop();
      fetch.body_failed = a.sink_error.Is(ErrorKind::kLocalIo);
      return a.sink_error;
    }
    if (a.rc == CURLE_OK) {
      if (!a.began) return Error(log::Sprintf("HTTPError: unexpected status %d", a.head.status));
      Error err = sink.Complete();
      if (err) sink.Drop();
      return err;
    }
    // The transfer broke: bytes that stopped coming for the stall bound, a
    // download past its total time, a connection that dropped.
    if (!a.began) return SendFailed(a);
    sink.Keep();
    fetch.body_failed = true;
    last = Error(TransferKind(a), "read body of " + url + ": " + TransferDetail(a));
    if (a.received == 0) return last;  // nothing new came: a later pull goes on
    // About a second, so that a link that dropped can come back, and robots
    // cut together retry apart.
    const double share = std::clamp(random_(), 0.0, 1.0);
    const Duration pause = retry_.pause * 3 / 4 +
                           std::chrono::duration_cast<Duration>(retry_.pause * (share / 2));
    if (clock_.Steady() + pause >= deadline) return last;
    auto waiting = NormalWaitHere();
    clock_.SleepFor(pause);
  }
  if (last.ok()) {
    last = Error(ErrorKind::kStalled,
                 log::Sprintf("read body of %s: no whole object within %d attempts and %d s", url,
                              fetch.attempts, settings_.DownloadTimeout.count()));
  }
  return last;
}

Result<BodyHead> S3Client::Probe(const std::string& key) const {
  if (Error err = CheckRequest(key, settings_)) return {{}, err};
  const Attempt a = ProbeOnce(settings_, clock_, ObjectUrl(key, ""), settings_.DownloadTimeout);
  if (a.probed) return {*a.probed, Error::Ok()};
  if (a.head.status >= 300) return {{}, RefusedBy(a)};
  if (a.sink_error) return {{}, a.sink_error};
  return {{}, SendFailed(a)};
}

S3Client::AccessAnswer S3Client::CheckAccess(const std::string& key) const {
  if (Error err = CheckRequest(key, settings_)) return {Access::kRefused, err};
  const Attempt a = ProbeOnce(settings_, clock_, ObjectUrl(key, ""),
                              std::min<Duration>(settings_.DownloadTimeout, settings_.StallTimeout));
  if (a.probed) return {Access::kOk, Error::Ok()};
  if (a.head.status >= 300) {
    const std::string code = XmlElement(a.error_body, "Code");
    if (code == "NoSuchKey") return {Access::kOk, Error::Ok()};
    const Access access = code == "NoSuchBucket"                                          ? Access::kNoBucket
                          : code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" ? Access::kWrongKey
                                                                                           : Access::kRefused;
    return {access, RefusedBy(a)};
  }
  if (a.sink_error) return {Access::kRefused, a.sink_error};
  switch (a.rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return {Access::kTlsRefused, SendFailed(a)};
    default:
      return {Access::kUnreachable, SendFailed(a)};
  }
}

Error S3Downloader::DownloadObjectVersions(const std::string& key, const std::string& version_id,
                                           BodySink& sink, ObjectFetch& fetch) {
  Result<Settings> config = settings_.Current();
  if (!config.ok()) return config.error;
  UseCredentials(credentials_, &config.value);
  const std::string endpoint = config.value.Endpoint;
  S3Client client(std::move(config.value), clock_);
  client.set_link(link_);
  Error err = client.Download(key, version_id, sink, fetch);
  if (err.Is(ErrorKind::kConnection)) err = std::move(err).AtPeer(Peer::kObjectStorage, endpoint);
  return err;
}

}  // namespace robotsync::s3
