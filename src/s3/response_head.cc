/*
 * Turns the header lines and error body of an object store's answer into values the download can
 * decide on. Lines arrive one by one in ResponseHead::Add, which fills the head until the blank
 * line sets "ended"; OnHeader in the client waits for that before it starts the body. After a
 * refusal, XmlElement takes the error code from the body, and StorePushback weighs it with the
 * status and the kept wait headers. Malformed numbers and ranges are no errors here: they become
 * -1, which callers take as not told.
 */
#include "s3/response_head.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/pushback.h"

namespace robotsync::s3 {
namespace {

std::string_view Trimmed(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

// The value of header "name" when "line" is that header, trimmed.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  // The size test comes first, so the index is in range; the colon keeps a longer header name from
  // matching.
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      ::strncasecmp(line.data(), name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  return Trimmed(line.substr(name.size() + 1));
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// A whole decimal number of at most 18 digits (so that sums of two cannot
// overflow), or -1.
int64_t Number(std::string_view s) {
  if (s.empty() || s.size() > 18) return -1;
  int64_t n = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first non-digit, so the end test refuses "12a"; "-5" parses and is
  // refused by its sign.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return -1;
  return n;
}

}  // namespace

void ResponseHead::Add(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    *this = ResponseHead();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 206 Partial Content" and "HTTP/2 206" both give 206.
      const std::string_view code = line.substr(sp + 1, 3);
      const int64_t n = code.size() == 3 ? Number(code) : -1;
      status = n < 0 ? 0 : static_cast<long>(n);
    }
    return;
  }
  if (Trimmed(line).empty()) {
    ended = true;
    return;
  }
  if (auto v = HeaderValue(line, "etag")) {
    etag = std::string(*v);
  } else if (auto v = HeaderValue(line, "content-length")) {
    content_length = Number(*v);
  } else if (auto v = HeaderValue(line, "content-range")) {
    if (!ParseContentRange(*v, &range_first, &range_last, &range_size)) {
      // Clears what an earlier Content-Range line of this head may have set, since a failed parse
      // leaves the fields alone.
      range_first = range_last = range_size = -1;
    }
  } else if (auto v = HeaderValue(line, "retry-after")) {
    retry_after = std::string(*v);
  } else if (auto v = HeaderValue(line, "x-amz-retry-after")) {
    amz_retry_after = std::string(*v);
  } else if (auto v = HeaderValue(line, "x-amz-server-side-encryption")) {
    // Other values, such as "AES256", leave the ETag usable as an MD5.
    if (*v == "aws:kms" || *v == "aws:kms:dsse") opaque_etag = true;
  } else if (StartsWithNoCase(line, "x-amz-server-side-encryption-customer-")) {
    opaque_etag = true;
  }
}

std::optional<Pushback> StorePushback(const ResponseHead& head, const std::string& code,
                                      int64_t now_unix) {
  constexpr Pushback::Source kStore = Pushback::Source::kObjectStorage;
  std::optional<Pushback> asked;
  if (head.amz_retry_after) {
    asked = PushbackFromNumber(kStore, *head.amz_retry_after, std::chrono::milliseconds(1));
  }
  if (head.retry_after) {
    const std::string& v = *head.retry_after;
    // Seconds, or a sign of one meant (a negative number): a number; else
    // an HTTP date, as libcurl reads one.
    const bool number = !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) ||
                                       v[0] == '-' || v[0] == '+');
    // Stands when the header is neither a number nor a date, an empty one included.
    Pushback retry = LongestPushback(kStore);
    if (number) {
      retry = PushbackFromNumber(kStore, v, std::chrono::seconds(1));
    } else if (const time_t at = curl_getdate(v.c_str(), nullptr); at != -1) {
      // A date already past gives a wait of zero, not a negative one.
      retry = PushbackFor(kStore, std::chrono::seconds(std::max<int64_t>(at - now_unix, 0)));
    }
    asked = asked ? LongerPushback(*asked, retry) : retry;
  }
  // A 503 alone is not enough, and a 500 gives nothing even with a Retry-After.
  const bool busy = head.status == 429 || (head.status == 503 && (code == "SlowDown" || asked));
  if (!busy) return std::nullopt;
  if (!asked) return Pushback{kStore, Pushback::Wait::kOrdinary, {}};
  return asked;
}

bool ParseContentRange(std::string_view value, int64_t* first, int64_t* last, int64_t* size) {
  value = Trimmed(value);
  if (!StartsWithNoCase(value, "bytes ")) return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  // The order test also keeps the length slash - dash - 1 below from wrapping round.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  const int64_t f = Number(value.substr(0, dash));
  const int64_t l = Number(value.substr(dash + 1, slash - dash - 1));
  const std::string_view size_text = value.substr(slash + 1);
  const int64_t s = size_text == "*" ? -1 : Number(size_text);
  // LAST is inclusive: "bytes 100-499/500" passes, "bytes 100-500/500" does not. With "*" there is
  // no size to hold it against.
  if (f < 0 || l < f || (size_text != "*" && (s < 0 || l >= s))) return false;
  *first = f;
  *last = l;
  *size = s;
  return true;
}

std::string XmlElement(std::string_view body, std::string_view tag) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "<" + s + ">".
  std::string open_tag = "<";
  open_tag += tag;
  open_tag += '>';
  std::string close_tag = "</";
  close_tag += tag;
  close_tag += '>';
  const size_t open = body.find(open_tag);
  if (open == std::string_view::npos) return "";
  const size_t start = open + open_tag.size();
  // Searched from behind the opening tag; a body cut off before the closing tag gives an empty
  // text.
  const size_t close = body.find(close_tag, start);
  return close == std::string_view::npos ? "" : std::string(body.substr(start, close - start));
}

}  // namespace robotsync::s3
