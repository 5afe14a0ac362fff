#include "test_files.h"

#include <fstream>
#include <sstream>

#include <openssl/evp.h>

namespace robotsync::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string Md5Etag(std::string_view bytes) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "\"" + s + "\"".
  std::string etag = "\"";
  etag += Md5Hex(bytes);
  etag += '"';
  return etag;
}

}  // namespace robotsync::testing
