/*
 * Turns text into 16-byte identifiers and back, and draws random ones. Parsing picks the form by
 * length alone, reduces the decorated forms to the 36-character one, and decodes digit pairs into
 * a byte array in text order. Printing walks the bytes in that same order, so parsed text comes
 * back in lower case with hyphens.
 */
#include "store/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/json_keys.h"
#include "log/format.h"

namespace robotsync {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller provides room for hex.size() / 2 bytes. On failure, the pairs before the bad one are
// already written.
bool ParseHexPairs(std::string_view hex, uint8_t* out) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Result<UUID> UUID::Parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 38:
      // The two outer characters may be anything, so "(...]" passes like braces.
      s = s.substr(1, 36);
      break;
    case 45:
      if (!EqualFoldAscii(std::string(s.substr(0, 9)), "urn:uuid:")) {
        return {{}, Error(log::Sprintf("invalid urn prefix: %q", std::string(s.substr(0, 9))))};
      }
      s = s.substr(9);
      break;
    case 32: {
      std::array<uint8_t, 16> b{};
      if (!ParseHexPairs(s, b.data())) return {{}, Error("invalid UUID format")};
      return {UUID(b), Error::Ok()};
    }
    default:
      return {{}, Error(log::Sprintf("invalid UUID length: %d", s.size()))};
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return {{}, Error("invalid UUID format")};
  }
  std::array<uint8_t, 16> b{};
  // Offset and digit count of each group: {9, 4} reads s[9] to s[12] and fills bytes 4 and 5.
  const size_t groups[][2] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};
  uint8_t* out = b.data();
  for (const auto& g : groups) {
    if (!ParseHexPairs(s.substr(g[0], g[1]), out)) return {{}, Error("invalid UUID format")};
    out += g[1] / 2;
  }
  return {UUID(b), Error::Ok()};
}

UUID UUID::NewV4() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  // A call may return fewer bytes than asked, so each round continues at got.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "uuid: the system's random source failed\n");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version nibble to 4 and the variant bits to 10: 0xFF becomes 0x4F in byte 6 and 0xBF
  // in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

bool UUID::IsNil() const {
  for (uint8_t v : bytes_) {
    if (v != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace robotsync
