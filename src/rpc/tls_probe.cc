/*
 * Makes a TLS connection to a server and reports why it failed, sending no application data.
 * ProbeTls checks the address and loads the authorities before it touches the network, then
 * Connect yields a TCP socket on which the handshake runs. Smart pointers release the context,
 * socket and session on each way out.
 */
#include "rpc/tls_probe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/host_port.h"
#include "common/openssl_error.h"
#include "log/format.h"

namespace robotsync {
namespace {

struct FdCloser {
  void operator()(const int* fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};

// What a failure without a queued OpenSSL reason is taken for.
constexpr const char* kClosedInHandshake = "the connection closed during the handshake";

// Tries the resolved addresses in order and returns the first that connects, as a descriptor the
// caller must close. If none does, the error carries the reason of the latest failed connect.
Result<int> Connect(const HostPort& target, std::chrono::seconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return {-1, Error(log::Sprintf("resolve %s: %s", target.host, gai_strerror(rc)))};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connect, because on Linux the send timeout also bounds a blocking connect; both
    // stay on the socket for the handshake.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return {fd, Error::Ok()};
    // Read errno before close, which may overwrite it.
    last = std::strerror(errno);
    ::close(fd);
  }
  return {-1, Error(log::Sprintf("connect %s:%d: %s", target.host, target.port, last))};
}

}  // namespace

Error ProbeTls(const std::string& address, const std::string& ca_file,
               std::chrono::seconds limit) {
  Result<HostPort> target = SplitHostPort(address, "", 443);
  if (!target.ok()) return target.error;
  if (target.value.host.empty()) return Error("no server address is configured");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return Error("TLS set-up: " + OpenSslError(kClosedInHandshake));
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    return Error(log::Sprintf("load the authorities in %s: %s", ca_file, OpenSslError(kClosedInHandshake)));
  }
  // Without this a client handshake would succeed even with an untrusted chain.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));

  Result<int> fd = Connect(target.value, limit);
  if (!fd.ok()) return fd.error;
  // Declared before the SSL object, so it is destroyed after it; SSL_set_fd does not take over
  // closing the descriptor.
  std::unique_ptr<int, FdCloser> socket(new int(fd.value));

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return Error("TLS set-up: " + OpenSslError(kClosedInHandshake));
  SSL_set_fd(ssl.get(), *socket);
  SSL_set_tlsext_host_name(ssl.get(), target.value.host.c_str());
  // Makes the name part of verification; the line above merely tells the server which host is
  // wanted.
  SSL_set1_host(ssl.get(), target.value.host.c_str());
  // Old entries in the thread's error queue could otherwise be reported as this handshake's
  // reason.
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    // Stays X509_V_OK when the handshake broke for a reason other than the certificate, and then
    // the queued OpenSSL reason is used.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return Error(log::Sprintf("TLS handshake with %s: certificate not trusted: %s", address,
                                X509_verify_cert_error_string(verify)));
    }
    return Error(log::Sprintf("TLS handshake with %s: %s", address, OpenSslError(kClosedInHandshake)));
  }
  SSL_shutdown(ssl.get());
  return Error::Ok();
}

}  // namespace robotsync
