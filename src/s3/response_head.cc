#include "s3/response_head.h"

#include <strings.h>

#include <charconv>
#include <optional>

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
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return -1;
  return n;
}

}  // namespace

void ResponseHead::Add(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    *this = ResponseHead();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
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
      range_first = range_last = range_size = -1;
    }
  } else if (HeaderValue(line, "retry-after")) {
    retry_after = true;
  } else if (auto v = HeaderValue(line, "x-amz-retry-after")) {
    amz_retry_after_ms = Number(*v);
  } else if (auto v = HeaderValue(line, "x-amz-server-side-encryption")) {
    if (*v == "aws:kms" || *v == "aws:kms:dsse") opaque_etag = true;
  } else if (StartsWithNoCase(line, "x-amz-server-side-encryption-customer-")) {
    opaque_etag = true;
  }
}

bool ParseContentRange(std::string_view value, int64_t* first, int64_t* last, int64_t* size) {
  value = Trimmed(value);
  if (!StartsWithNoCase(value, "bytes ")) return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  const int64_t f = Number(value.substr(0, dash));
  const int64_t l = Number(value.substr(dash + 1, slash - dash - 1));
  const std::string_view size_text = value.substr(slash + 1);
  const int64_t s = size_text == "*" ? -1 : Number(size_text);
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
  const size_t close = body.find(close_tag, start);
  return close == std::string_view::npos ? "" : std::string(body.substr(start, close - start));
}

}  // namespace robotsync::s3
