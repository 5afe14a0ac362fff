#include "test_files.h"

#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "common/hex.h"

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
  return LowerHex(digest, n);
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
