/*
 * Supplies the files that tests need on disk: temporary directories, a signed robot identity and
 * the certificates made by the build. The identity is produced with the openssl command line
 * through Run, which aborts the test program at the first failure, so later steps can rely on the
 * earlier files.
 */
#include "test_certs.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace robotsync::testing {
namespace {

void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "test certificates: command failed: %s\n", cmd.c_str());
    std::abort();
  }
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the path would begin at the root directory.
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix +
                      ".XXXXXX";
  // mkdtemp replaces the X characters in place, so templ then holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error, which would
  // end the program in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TestIdentity MakeTestIdentity(const std::string& dir, const std::string& robot_id,
                              const std::string& mac, const std::string& signed_text) {
  const TestIdentity id{dir + "/conf", dir + "/pubkey"};
  // The key pair is made once per directory. A later call signs new text with the same key, so the
  // public key file stays valid.
  if (!std::ifstream(dir + "/key.pem")) {
    Run("openssl genrsa -out " + dir + "/key.pem 2048");
    Run("openssl rsa -in " + dir + "/key.pem -RSAPublicKey_out -out " + id.pubkey);
  }
  std::ofstream(dir + "/signed.txt") << signed_text;
  Run("openssl dgst -md5 -sign " + dir + "/key.pem -out " + dir + "/sig.bin " + dir +
      "/signed.txt");
  // -A puts the whole signature on one line, so the single getline below gets all of it.
  Run("openssl base64 -A -in " + dir + "/sig.bin -out " + dir + "/sig.b64");
  std::ifstream in(dir + "/sig.b64");
  std::string auth;
  std::getline(in, auth);
  std::ofstream(id.conf) << "{\"RobotId\":\"" << robot_id << "\",\"Mac\":\"" << mac
                         << "\",\"Auth\":\"" << auth << "\"}";
  return id;
}

const TestCerts& SharedTestCerts() {
  // Checked and built on the first call only; later calls return the same object.
  static const TestCerts certs = [] {
    const std::string dir = ROBOT_SYNC_TEST_CERTS_DIR;
    if (!std::ifstream(dir + "/server.pem")) {
      std::fprintf(stderr, "test certificates: %s/server.pem is missing (the build makes it)\n",
                   dir.c_str());
      std::abort();
    }
    return TestCerts{dir,
                     dir + "/test-ca.pem",
                     dir + "/server.pem",
                     dir + "/server.key",
                     dir + "/rogue.pem",
                     dir + "/rogue.key"};
  }();
  return certs;
}

}  // namespace robotsync::testing
