/*
 * Classifies ETag text by its characters alone: as an MD5 digest, with or without quotes, or as
 * text fit to send and store.
 */
#include "s3/etag.h"

#include <cctype>

namespace robotsync::s3 {
namespace {

// Strips a matched pair of quotes; a lone quote at one end stays, so such a tag fails the digit
// test.
std::string_view Unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

}  // namespace

bool IsPlainMd5(std::string_view etag) {
  etag = Unquoted(etag);
  return etag.size() == 32 &&
         etag.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string Md5OfEtag(std::string_view etag) {
  if (!IsPlainMd5(etag)) return "";
  std::string hex(Unquoted(etag));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

bool IsSendableEtag(std::string_view etag) {
  if (etag.empty() || etag.size() > 256) return false;
  for (unsigned char c : etag) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace robotsync::s3
