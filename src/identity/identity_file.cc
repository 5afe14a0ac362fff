/*
 * Turns the identity JSON into the protobuf message whose signature is checked later. Plain text
 * fields go through a table of keys and setters, while "Auth" has a path of its own because its
 * Base64 text must become raw signature bytes. The first failure returns an empty message with the
 * error, so a half-filled identity does not get out.
 */
#include "identity/identity_file.h"

#include <openssl/evp.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_keys.h"

namespace robotsync {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding. OpenSSL decodes; the shape is checked here
// first, since OpenSSL also takes blanks around the text and "=" anywhere.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // EVP_DecodeBlock counts three bytes for each four characters and turns padding into zero bytes,
  // so "pad" is also the number of bytes to cut off: "aGk=" decodes to 3 bytes and 2 remain.
  const size_t pad = clean.ends_with("==") ? 2 : clean.ends_with('=') ? 1 : 0;
  const size_t first_bad = clean.find_first_not_of(kBase64Alphabet);
  // A character outside the alphabet may stand only in the last "pad" places. "aG=k" has pad 0 and
  // its first bad character at 2, below 4, so it is refused.
  if (clean.size() % 4 != 0 || (first_bad != std::string::npos && first_bad < clean.size() - pad)) {
    return {"", Error("illegal base64 data in Auth")};
  }
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return {"", Error("illegal base64 data in Auth")};
  out.resize(static_cast<size_t>(n) - pad);
  return {std::move(out), Error::Ok()};
}

}  // namespace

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
    const nlohmann::json* v = FieldValue(doc, f.key);
    if (v == nullptr) continue;
    if (!v->is_string()) return {{}, WrongJsonType(*v, f.key, "string")};
    *(config.*f.mutable_field)() = v->get<std::string>();
  }
  if (const nlohmann::json* v = FieldValue(doc, "Auth")) {
    if (!v->is_string()) return {{}, WrongJsonType(*v, "Auth", "[]byte")};
    Result<std::string> bytes = DecodeBase64(v->get<std::string>());
    if (!bytes.ok()) return {{}, bytes.error};
    config.set_auth(bytes.value);
  }
  return {std::move(config), Error::Ok()};
}

}  // namespace robotsync
