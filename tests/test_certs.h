#ifndef ROBOT_SYNC_TESTS_TEST_CERTS_H_
#define ROBOT_SYNC_TESTS_TEST_CERTS_H_

// Test only: the certificate authorities and server certificates the build
// makes (tests/make-test-certs), and identity files made with the openssl
// command.

#include <string>

namespace robotsync::testing {

struct TestCerts {
  std::string dir;
  std::string ca_cert;        // the test authority, as a CA bundle
  std::string server_cert;    // for "localhost" and 127.0.0.1, signed by ca_cert
  std::string server_key;
  std::string rogue_cert;     // for "localhost", signed by another authority
  std::string rogue_key;
};

// The certificates of this build directory, made once by the build and
// only read after that. Aborts the test binary when they are missing, since
// nothing can run without them.
const TestCerts& SharedTestCerts();

// An identity file for "robot_id" and "mac" under "dir", signed over
// "signed_text" with a key pair made once per directory; the public key
// lies beside it. Aborts when openssl fails.
struct TestIdentity {
  std::string conf;    // the identity file
  std::string pubkey;  // the public key that verifies it
};
TestIdentity MakeTestIdentity(const std::string& dir, const std::string& robot_id,
                              const std::string& mac, const std::string& signed_text);

// A fresh directory under $TMPDIR, or /tmp where that is not set.
std::string MakeTempDir(const std::string& prefix);

// A fresh directory (as MakeTempDir makes it) that goes, with everything in
// it, with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_TEST_CERTS_H_
