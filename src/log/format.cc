/*
 * Builds log text from values that MakeLogArg has already turned into strings. FormatArgs walks
 * the format once and takes the next value at each verb, passing it through Quote for %q; JoinArgs
 * has no format and places blanks by the is_text flags. A format that disagrees with its values
 * still yields a line, with marks where they differ.
 */
#include "log/format.h"

#include <cstdint>

namespace robotsync::log {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  // C0 and C1 could only begin an overlong two-byte form, so starting at C2 leaves the overlong
  // check below just lengths 3 and 4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and is overlong; ED A0 80 gives the surrogate 0xD800; F4
  // 90 80 80 gives 0x110000, past the last code point.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const size_t n = Utf8SequenceLength(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Only this one byte is escaped, so a valid sequence right after it is still recognised.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone % at the end has no verb and is copied, which agrees with CountVerbs.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const LogArg& arg = args[next++];
    // Other letters are not told apart: the text is already made, so %d and %s print the same.
    if (verb == 'q') {
      out += Quote(arg.text);
    } else {
      out += arg.text;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) out += " " + args[next].text;
    out += ")";
  }
  return out;
}

std::string JoinArgs(const std::vector<LogArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i - 1].is_text && !args[i].is_text) out += ' ';
    out += args[i].text;
  }
  return out;
}

}  // namespace robotsync::log
