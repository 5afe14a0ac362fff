#include "test_certs.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace robotsync::testing {
namespace {

void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "test certificates: command failed: %s\n", cmd.c_str());
    std::abort();
  }
}

void MakeAuthority(const std::string& dir, const std::string& name) {
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 "
      "-subj /CN=" + name + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
      ".pem");
}

void MakeServer(const std::string& dir, const std::string& ca, const std::string& name) {
  const std::string base = dir + "/" + name;
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout " + base + ".key -out " + base + ".csr");
  Run("openssl x509 -req -in " + base + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir +
      "/" + ca + ".key -CAcreateserial -days 3 -out " + base + ".pem -extfile " + dir +
      "/san.cnf");
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + ".XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

TestIdentity MakeTestIdentity(const std::string& dir, const std::string& robot_id,
                              const std::string& mac, const std::string& signed_text) {
  const TestIdentity id{dir + "/conf", dir + "/pubkey"};
  if (!std::ifstream(dir + "/key.pem")) {
    Run("openssl genrsa -out " + dir + "/key.pem 2048");
    Run("openssl rsa -in " + dir + "/key.pem -RSAPublicKey_out -out " + id.pubkey);
  }
  std::ofstream(dir + "/signed.txt") << signed_text;
  Run("openssl dgst -md5 -sign " + dir + "/key.pem -out " + dir + "/sig.bin " + dir +
      "/signed.txt");
  Run("openssl base64 -A -in " + dir + "/sig.bin -out " + dir + "/sig.b64");
  std::ifstream in(dir + "/sig.b64");
  std::string auth;
  std::getline(in, auth);
  std::ofstream(id.conf) << "{\"RobotId\":\"" << robot_id << "\",\"Mac\":\"" << mac
                         << "\",\"Auth\":\"" << auth << "\"}";
  return id;
}

TestCerts MakeTestCerts(const std::string& dir) {
  Run("mkdir -p " + dir);
  std::ofstream(dir + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  MakeAuthority(dir, "test-ca");
  MakeAuthority(dir, "other-ca");
  MakeServer(dir, "test-ca", "server");
  MakeServer(dir, "other-ca", "rogue");
  return {dir,
          dir + "/test-ca.pem",
          dir + "/server.pem",
          dir + "/server.key",
          dir + "/rogue.pem",
          dir + "/rogue.key"};
}

}  // namespace robotsync::testing
