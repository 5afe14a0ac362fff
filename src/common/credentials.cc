/*
 * Reads up to three secrets from one directory, a file for each, trims the line ending and checks
 * the bytes; the first bad one ends the read with an error and no values.
 */
#include "common/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "common/file_util.h"

namespace robotsync {

Result<Credentials> ReadCredentials(const std::string& directory) {
  Credentials out;
  if (directory.empty()) return {out, Error::Ok()};
  for (auto [name, value] : {std::pair{kDbPasswordCredential, &out.db_password},
                             std::pair{kS3AccessKeyCredential, &out.s3_access_key},
                             std::pair{kS3SecretKeyCredential, &out.s3_secret_key}}) {
    const std::string path = directory + "/" + name;
    struct stat st;
    // lstat looks at the link itself, so a dangling symlink is not taken for absent but goes on to
    // the read.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    Result<std::string> text = ReadWholeFile(path, kLargestCredential);
    if (!text.ok()) {
      return {{}, Error(ErrorKind::kBadSettings, "credential " + std::string(name) + ": " + text.error.text())};
    }
    std::string& v = text.value;
    // At most one line ending goes: "a\r\n" gives "a", while "a\n\n" keeps a newline and is
    // refused below.
    if (v.ends_with('\n')) v.pop_back();
    if (v.ends_with('\r')) v.pop_back();
    for (const char c : v) {
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
      // count as below 0x20.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return {{}, Error(ErrorKind::kBadSettings,
                          "credential " + std::string(name) + " holds a control character")};
      }
    }
    *value = std::move(v);
  }
  return {std::move(out), Error::Ok()};
}

std::string CredentialsDirectory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return dir != nullptr ? dir : "";
}

}  // namespace robotsync
