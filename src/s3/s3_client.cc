#include "s3/s3_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/file_util.h"
#include "common/liveness.h"
#include "common/json_keys.h"
#include "log/log.h"
#include "s3/etag.h"

namespace robotsync::s3 {
namespace {

constexpr const char* kDefaultBucket = "bucket001";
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

// libcurl's global set-up runs once, before the first handle is made.
std::once_flag g_curl_once;

struct Transfer {
  std::string path;
  int64_t max_size = 0;
  long status = 0;
  bool headers_done = false;
  int fd = -1;
  int64_t written = 0;
  Error open_error;   // the local file could not be opened
  Error write_error;  // writing the local file failed, or the object is too large
  std::string error_body;
  // Of the latest response's headers.
  std::string etag;
  bool opaque_etag = false;  // encrypted with KMS or customer keys: no MD5 of the body
  // The body's MD5 as it is written; empty when the digest is unavailable.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5{nullptr, &EVP_MD_CTX_free};

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

// The value of header "name" when "line" is that header, trimmed.
std::optional<std::string> HeaderValue(const std::string& line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      ::strncasecmp(line.c_str(), name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  const size_t begin = line.find_first_not_of(" \t", name.size() + 1);
  const size_t end = line.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  return line.substr(begin, end - begin + 1);
}

// The hex MD5 of the body written, when one was taken.
std::string BodyMd5(Transfer& t) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!t.md5 || EVP_DigestFinal_ex(t.md5.get(), digest, &n) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t sp = line.find(' ');
    t->status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
    t->headers_done = false;
    t->etag.clear();
    t->opaque_etag = false;
  } else if (auto etag = HeaderValue(line, "etag")) {
    t->etag = *etag;
  } else if (auto sse = HeaderValue(line, "x-amz-server-side-encryption")) {
    if (*sse == "aws:kms" || *sse == "aws:kms:dsse") t->opaque_etag = true;
  } else if (::strncasecmp(line.c_str(), "x-amz-server-side-encryption-customer-", 38) == 0) {
    t->opaque_etag = true;
  } else if (line == "\r\n" || line == "\n") {
    // The file is made once, for the object's own response: a proxy's
    // CONNECT answer never reaches here (suppressed), and a second 2xx
    // header block must not open it again.
    if (t->status >= 200 && t->status < 300 && t->fd < 0) {
      t->headers_done = true;
      // A stale file or a planted link at the path is removed, never
      // followed; the new file is created exclusively.
      if (::unlink(t->path.c_str()) != 0 && errno != ENOENT) {
        t->open_error = Error(ErrorKind::kLocalIo,
                              log::Sprintf("remove %s: %s", t->path, std::strerror(errno)));
        return 0;
      }
      t->fd = ::open(t->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (t->fd < 0) {
        t->open_error = Error(ErrorKind::kLocalIo,
                              log::Sprintf("open %s: %s", t->path, std::strerror(errno)));
        return 0;  // nothing to write the body into: stop here
      }
      t->md5.reset(EVP_MD_CTX_new());
      if (t->md5 && EVP_DigestInit_ex(t->md5.get(), EVP_md5(), nullptr) != 1) t->md5.reset();
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->status < 200 || t->status >= 300) {
    if (t->error_body.size() < kMaxErrorBody) t->error_body.append(data, len);
    return len;
  }
  if (t->written + static_cast<int64_t>(len) > t->max_size) {
    t->write_error = Error(log::Sprintf("object larger than the limit of %d bytes", t->max_size));
    return 0;
  }
  t->written += static_cast<int64_t>(len);
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(t->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_error =
          Error(ErrorKind::kLocalIo, log::Sprintf("write %s: %s", t->path, std::strerror(errno)));
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  if (t->md5 && EVP_DigestUpdate(t->md5.get(), data, len) != 1) t->md5.reset();
  return len;
}

}  // namespace

Result<Settings> LoadSettings(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return {{}, Error("load config conf failed: " + text.error.text())};
  return ParseSettings(text.value, path);
}

Result<Settings> ParseSettings(std::string_view text, const std::string& path) {
  auto fail = [&](const std::string& why) -> Result<Settings> {
    return {{}, Error(ErrorKind::kBadSettings,
                      log::Sprintf("%s: %s, error: %s", kUndecodableSettings, path, why))};
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own texts quote what it read: only the position, or
    // the kind of fault, goes into ours.
    return fail(log::Sprintf("invalid JSON at byte %d", e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return fail("a number is out of range");
  } catch (const nlohmann::json::exception&) {
    return fail("invalid JSON");
  }
  if (!doc.is_object()) return fail("the settings are not a JSON object");

  Settings config;
  const std::pair<const char*, std::string*> texts[] = {{"AccessKey", &config.AccessKey},
                                                        {"SecretKey", &config.SecretKey},
                                                        {"Endpoint", &config.Endpoint},
                                                        {"Bucket", &config.Bucket}};
  for (const auto& [key, field] : texts) {
    const nlohmann::json* v = FieldValue(doc, key);
    if (v == nullptr) continue;
    if (!v->is_string()) return fail(std::string(key) + " is not a string");
    *field = v->get<std::string>();
  }
  for (const char* key : {"DisableSSL", "Debug", "CheckMD5"}) {
    const nlohmann::json* v = FieldValue(doc, key);
    if (v != nullptr && !v->is_boolean()) {
      return fail(std::string(key) + " is not a boolean");
    }
  }
  if (const nlohmann::json* v = FieldValue(doc, "CheckMD5")) config.CheckMD5 = v->get<bool>();
  int64_t timeout_seconds = config.DownloadTimeout.count();
  const std::tuple<const char*, int64_t*, const char*> bounds[] = {
      {"MaxObjectSize", &config.MaxObjectSize, ""},
      {"DownloadTimeout", &timeout_seconds, " of seconds"}};
  for (const auto& [key, field, unit] : bounds) {
    const nlohmann::json* v = FieldValue(doc, key);
    if (v == nullptr) continue;
    if (!v->is_number_integer() || v->get<int64_t>() <= 0) {
      return fail(std::string(key) + " is not a positive whole number" + unit);
    }
    *field = v->get<int64_t>();
  }
  config.DownloadTimeout = std::chrono::seconds(timeout_seconds);
  return {std::move(config), Error::Ok()};
}

Result<Settings> NewConfig(const std::string& path) {
  Result<Settings> config;
  if (!path.empty()) {
    config = LoadSettings(path);
    if (!config.ok()) return config;
  } else {
    config.value.Bucket = kDefaultBucket;
  }
  config.value.DisableSSL = true;
  return config;
}

std::string XmlElement(std::string_view body, std::string_view tag) {
  const std::string open_tag = "<" + std::string(tag) + ">";
  const size_t open = body.find(open_tag);
  if (open == std::string_view::npos) return "";
  const size_t start = open + open_tag.size();
  const size_t close = body.find("</" + std::string(tag) + ">", start);
  return close == std::string_view::npos ? "" : std::string(body.substr(start, close - start));
}

S3Client GetS3Client(const Settings& settings) { return S3Client(settings); }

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

// A signed GET of "url" into "t", bounded by the settings' limits;
// libcurl's own reason goes to "curl_error".
void SetTransferOptions(CURL* c, const Settings& settings, const std::string& url,
                        curl_slist* headers, Transfer* t, char* curl_error) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, kRegionSigner);
  curl_easy_setopt(c, CURLOPT_USERNAME, settings.AccessKey.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings.SecretKey.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.StallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.StallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings.DownloadTimeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.MaxObjectSize));
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// What a finished transfer of "url" ("rc") comes to.
Error TransferResult(CURLcode rc, Transfer& t, const char* curl_error, const std::string& url) {
  if (!t.open_error.ok()) {
    WriteToStdout(t.open_error.text() + "\n");
    return t.open_error;  // nothing was written
  }
  if (t.status >= 300) {
    const std::string code = XmlElement(t.error_body, "Code");
    const std::string message = XmlElement(t.error_body, "Message");
    return Error(code == "NoSuchKey" ? ErrorKind::kNotFound : ErrorKind::kOther,
                 log::Sprintf("%s: %s (status code: %d)", code.empty() ? "HTTPError" : code,
                              message.empty() ? "the server refused the request" : message,
                              t.status));
  }
  if (rc == CURLE_FILESIZE_EXCEEDED && t.write_error.ok()) {
    t.write_error = Error(log::Sprintf("object larger than the limit of %d bytes", t.max_size));
  }
  if (rc == CURLE_OK) return Error::Ok();
  const std::string detail = curl_error[0] ? curl_error : curl_easy_strerror(rc);
  if (!t.headers_done && !t.write_error.ok()) return t.write_error;
  // Bytes that stopped coming for the stall bound, or a download past its
  // total time.
  const ErrorKind transfer =
      rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kStalled : ErrorKind::kConnection;
  if (!t.headers_done) return Error(transfer, "RequestError: send request failed: " + detail);
  Error err =
      t.write_error.ok() ? Error(transfer, "read body of " + url + ": " + detail) : t.write_error;
  WriteToStdout(err.text() + "\n");
  return err;
}

// A body whose ETag is its MD5 must have that MD5: a body corrupted or cut
// on its way, that a proxy passed as whole, is refused.
Error CheckBody(Transfer& t, const std::string& key, const Settings& settings) {
  if (!settings.CheckMD5 || t.opaque_etag || !IsPlainMd5(t.etag)) return Error::Ok();
  const std::string got = BodyMd5(t);
  if (got.empty()) return Error::Ok();  // no MD5 here (a FIPS-only library)
  const std::string want = Md5OfEtag(t.etag);
  if (got == want) return Error::Ok();
  return Error(log::Sprintf("the body of %q has MD5 %s, but its ETag says %s", key, got, want));
}

// The calling thread's HTTP client, kept from one download to the next so
// that its connection to the object store stays open for the next image
// (and its DNS and TLS session caches with it). Every option is set for
// each download and cleared after it by Done, so that the kept client
// holds no pointer into a finished download's buffers.
class ThreadClient {
 public:
  // Null when libcurl cannot make a client.
  static CURL* Get() {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>& handle = Slot();
    if (!handle) handle.reset(curl_easy_init());
    return handle.get();
  }
  // After a download: a failed one leaves nothing of its connection
  // trusted, and the next starts afresh.
  static void Done(bool failed) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>& handle = Slot();
    if (failed) {
      handle.reset();
    } else if (handle) {
      curl_easy_reset(handle.get());
    }
  }

 private:
  static std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>& Slot() {
    thread_local std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(nullptr,
                                                                             &curl_easy_cleanup);
    return handle;
  }
};

}  // namespace

Error S3Client::GetObjectToFile(const std::string& key, const std::string& version_id,
                                const std::string& local_path, ObjectFetch& fetch) const {
  if (Error err = CheckRequest(key, settings_)) return err;
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = ThreadClient::Get();
  if (curl == nullptr) return Error("RequestError: cannot create an HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, kEmptyPayloadHash), &curl_slist_free_all);
  // A held ETag that is not fit to send means a plain fetch.
  const bool conditional = IsSendableEtag(fetch.if_none_match);
  if (conditional) {
    const std::string condition = "If-None-Match: " + fetch.if_none_match;
    curl_slist* more = curl_slist_append(headers.get(), condition.c_str());
    if (more == nullptr) return Error("RequestError: cannot build the request");
    headers.release();
    headers.reset(more);
  }
  Transfer t;
  t.path = local_path;
  t.max_size = settings_.MaxObjectSize;
  char curl_error[CURL_ERROR_SIZE] = {};
  const std::string url = ObjectUrl(key, version_id);
  SetTransferOptions(curl, settings_, url, headers.get(), &t, curl_error);
  CURLcode rc;
  {
    // Bounded by the stall and total-time limits of the options.
    auto waiting = NormalWaitHere();
    rc = curl_easy_perform(curl);
  }
  fetch.not_modified = false;
  // An ETag that cannot be sent back is no ETag: the object is fetched
  // whole next time.
  fetch.etag = IsSendableEtag(t.etag) ? t.etag : "";
  fetch.body_bytes = t.written;
  if (conditional && rc == CURLE_OK && t.status == 304) {
    fetch.not_modified = true;
    ThreadClient::Done(false);
    return Error::Ok();
  }
  Error err = TransferResult(rc, t, curl_error, url);
  if (!err) err = CheckBody(t, key, settings_);
  ThreadClient::Done(!err.ok());
  return err;
}

Error S3Downloader::DownloadObjectVersions(const std::string& key, const std::string& version_id,
                                           const std::string& local_path,
                                           ObjectFetch& fetch) {
  Result<Settings> config = NewConfig(settings_path_);
  if (!config.ok()) return config.error;
  return GetS3Client(config.value).GetObjectToFile(key, version_id, local_path, fetch);
}

}  // namespace robotsync::s3
