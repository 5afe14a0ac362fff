/*
 * Verifies that an identity was signed with the private half of a given RSA key.
 * VerifyRobotInitConfig takes the first PEM block, has ParsePkcs1PublicKey turn its DER into a
 * key, rebuilds the signed text from the decoded fields and checks the signature over its MD5
 * digest. The small deleter types let unique_ptr release OpenSSL's objects on each early return.
 */
#include "identity/signature.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <limits>
#include <memory>

#include "common/openssl_error.h"
#include "log/format.h"

namespace robotsync {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

// PKCS#1 RSAPublicKey DER → key; a SubjectPublicKeyInfo is refused.
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ParsePkcs1PublicKey(const unsigned char* der,
                                                                size_t len) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  // The decoder moves "der" forward and lowers "len" as it consumes input, so the original range
  // is kept for the comparison further down.
  const unsigned char* const input = der;
  const size_t input_len = len;
  const Error refused("x509: failed to parse public key (not a PKCS#1 RSA public key)");
  if (!dctx || !OSSL_DECODER_from_data(dctx.get(), &der, &len) || raw == nullptr) {
    ERR_clear_error();
    return {nullptr, refused};
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  // OpenSSL's decoders also take other structures; only bytes that are the
  // key's own PKCS#1 encoding are accepted.
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ectx(OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr));
  unsigned char* encoded = nullptr;
  size_t encoded_len = 0;
  // Comparing lengths first keeps memcmp within both buffers and also refuses extra bytes after an
  // otherwise good key.
  const bool same = ectx && OSSL_ENCODER_to_data(ectx.get(), &encoded, &encoded_len) == 1 &&
                    encoded_len == input_len && std::memcmp(encoded, input, input_len) == 0;
  // Accepts null, so this also holds when no encoding was produced.
  OPENSSL_free(encoded);
  // Entries left in the thread's error queue could be taken for the cause of a later failure.
  ERR_clear_error();
  if (!same) return {nullptr, refused};
  return {std::move(key), Error::Ok()};
}

}  // namespace

Error VerifyRobotInitConfig(const RobotInitConfig& config, const std::string& public_key_pem) {
  // BIO_new_mem_buf takes its length as an int, so a larger size would not survive the cast.
  if (public_key_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error("failed to parse PEM block containing the public key");
  }
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // Text before the block is skipped. The label comes back in "name" and is not compared, which is
  // why any label will do.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return Error("failed to parse PEM block containing the public key");
  }
  auto key = ParsePkcs1PublicKey(der, static_cast<size_t>(der_len));
  // The parsed key does not point into these buffers, so they are freed before the error return
  // below.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key.ok()) return key.error;

  // The order counts: MAC "aa:bb:cc" and ID "robot-1" give "aa:bb:cc@robot-1". Empty fields still
  // leave the "@".
  const std::string signed_text = config.mac() + "@" + config.robotid();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(signed_text.data(), signed_text.size(), digest, &digest_len, EVP_md5(), nullptr);

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.value.get(), nullptr));
  const std::string& sig = config.auth();
  // Padding and digest can be set only after the init call, so the order is fixed. Each result is
  // compared with 1 because OpenSSL also reports failures as negative numbers, which would count
  // as true.
  const bool verified =
      ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) == 1 &&
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      digest, digest_len) == 1;
  if (!verified) {
    return Error(
        log::Sprintf("verify fail,err is %s", OpenSslError("crypto/rsa: verification error")));
  }
  return Error::Ok();
}

}  // namespace robotsync
