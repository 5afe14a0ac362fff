#include "identity/robot.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/error_codes.h"
#include "common/file_util.h"
#include "common/json_keys.h"
#include "log/log.h"

namespace robotsync {
namespace {

constexpr std::chrono::seconds kPollInterval{5};

std::optional<RobotInitConfig>& Identity() {
  static std::optional<RobotInitConfig> identity;
  return identity;
}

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

std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

Result<std::string> DecodeBase64Std(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) {
    return {"", Error(log::Sprintf("illegal base64 data at input byte %d", clean.size()))};
  }
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const size_t at = kAlphabet.find(c);
      if (at == std::string::npos || pad > 0) {
        return {"", Error(log::Sprintf("illegal base64 data at input byte %d", i + k))};
      }
      v = (v << 6) | static_cast<uint32_t>(at);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return {out, Error::Ok()};
}

// PKCS#1 RSAPublicKey DER → key; a SubjectPublicKeyInfo is refused.
Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ParsePkcs1PublicKey(const unsigned char* der,
                                                                size_t len) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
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
  const bool same = ectx && OSSL_ENCODER_to_data(ectx.get(), &encoded, &encoded_len) == 1 &&
                    encoded_len == input_len && std::memcmp(encoded, input, input_len) == 0;
  OPENSSL_free(encoded);
  ERR_clear_error();
  if (!same) return {nullptr, refused};
  return {std::move(key), Error::Ok()};
}

}  // namespace

const RobotInitConfig* robotInitConfig() { return Identity() ? &*Identity() : nullptr; }

std::string LocalRobotId() { return Identity() ? Identity()->robotid() : std::string(); }

void ResetIdentityForTesting() { Identity().reset(); }

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, Error::Ok()};
  if (errno == ENOENT) return {false, Error::Ok()};
  return {false, Error(log::Sprintf("stat %s: %s", path, std::strerror(errno)))};
}

Result<RobotInitConfig> DecodeRobotInitConfig(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return {{}, Error(e.what())};
  }
  if (!doc.is_object()) return {{}, Error("json: cannot unmarshal non-object into identity")};
  RobotInitConfig config;
  struct TextField {
    const char* key;
    std::string* (RobotInitConfig::*mutable_field)();
  };
  const TextField fields[] = {{"RobotId", &RobotInitConfig::mutable_robotid},
                              {"Mac", &RobotInitConfig::mutable_mac}};
  for (const TextField& f : fields) {
    const nlohmann::json* v = FindMember(doc, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return {{}, Error(log::Sprintf("json: cannot unmarshal %s into field %s of type string",
                                     v->type_name(), f.key))};
    }
    *(config.*f.mutable_field)() = v->get<std::string>();
  }
  if (const nlohmann::json* v = FindMember(doc, "Auth"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) {
      return {{}, Error(log::Sprintf("json: cannot unmarshal %s into field Auth of type []byte",
                                     v->type_name()))};
    }
    Result<std::string> bytes = DecodeBase64Std(v->get<std::string>());
    if (!bytes.ok()) return {{}, bytes.error};
    config.set_auth(bytes.value);
  }
  return {std::move(config), Error::Ok()};
}

CheckResult checkInitConfig(const IdentityPaths& paths) {
  Result<std::string> file = ReadWholeFile(paths.config);
  if (!file.ok()) return {false, Error::Ok()};
  Result<RobotInitConfig> config = DecodeRobotInitConfig(file.value);
  if (!config.ok()) return {false, config.error};
  Result<std::string> key_file = ReadWholeFile(paths.pubkey);
  if (!key_file.ok()) return {false, key_file.error};
  if (Error err = VerifyRobotInitConfig(config.value, key_file.value)) return {false, err};
  Identity() = std::move(config.value);
  return {true, Error::Ok()};
}

Error VerifyRobotInitConfig(const RobotInitConfig& config, const std::string& public_key_pem) {
  if (public_key_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error("failed to parse PEM block containing the public key");
  }
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return Error("failed to parse PEM block containing the public key");
  }
  auto key = ParsePkcs1PublicKey(der, static_cast<size_t>(der_len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key.ok()) return key.error;

  const std::string signed_text = config.mac() + "@" + config.robotid();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(signed_text.data(), signed_text.size(), digest, &digest_len, EVP_md5(), nullptr);

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.value.get(), nullptr));
  const std::string& sig = config.auth();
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

Error SetupRobotInitConfig(bool wait, Clock& clock, const IdentityPaths& paths) {
  while (true) {
    Result<bool> config_exists = PathExists(paths.config);
    if (!config_exists.ok()) return config_exists.error;
    if (!config_exists.value) {
      if (!wait) return Error("config file is not exist");
      log::Errorf("[SetupRobotInitConfig] robot init config is not exist");
      clock.SleepFor(kPollInterval);
      continue;
    }
    Result<bool> key_exists = PathExists(paths.pubkey);
    if (!key_exists.ok()) return key_exists.error;
    if (!key_exists.value) {
      if (!wait) return Error("pub key file is not exist");
      log::Errorf("[SetupRobotInitConfig] robot config pub key is not exist");
      clock.SleepFor(kPollInterval);
      continue;
    }
    break;
  }
  CheckResult check = checkInitConfig(paths);
  if (check.error) log::Panicf("ErrorCode: %d, %v", kErrorCodeStartUp, check.error);
  if (check.valid) return Error::Ok();
  log::Errorf("[SetupRobotInitConfig] invalid init config");
  return Error("check init config fail");
}

}  // namespace robotsync
