#ifndef ROBOT_SYNC_TESTS_TEST_CERTS_H_
#define ROBOT_SYNC_TESTS_TEST_CERTS_H_

// Test only: a certificate authority and server certificates made at test
// time with the openssl command.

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

// Makes the files under "dir" (created if needed). Aborts the test binary
// when openssl fails, since nothing can run without them.
TestCerts MakeTestCerts(const std::string& dir);

// An identity file for "robot_id" and "mac" under "dir", signed over
// "signed_text" with a key pair made once per directory; the public key
// lies beside it. Aborts when openssl fails.
struct TestIdentity {
  std::string conf;    // the identity file
  std::string pubkey;  // the public key that verifies it
};
TestIdentity MakeTestIdentity(const std::string& dir, const std::string& robot_id,
                              const std::string& mac, const std::string& signed_text);

// A fresh directory under /tmp.
std::string MakeTempDir(const std::string& prefix);

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_TEST_CERTS_H_
