// The identity file and the public key. The input is the identity JSON, a
// NUL byte, then the key file. A decoded identity written back as JSON (its
// signature in standard Base64) decodes to the same fields, and checking it
// against the key gives the same answer every time.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "identity/identity_file.h"
#include "identity/signature.h"

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string identity(input.substr(0, nul));
  const std::string key = nul == std::string_view::npos ? "" : std::string(input.substr(nul + 1));

  robotsync::Result<robotsync::RobotInitConfig> config =
      robotsync::DecodeRobotInitConfig(identity);
  if (!config.ok()) {
    FUZZ_CHECK(!config.error.text().empty());
    return 0;
  }
  nlohmann::json doc = {{"RobotId", config.value.robotid()},
                        {"Mac", config.value.mac()},
                        {"Auth", Base64(config.value.auth())}};
  // Identity fields are raw bytes; the JSON writer replaces invalid UTF-8,
  // and only valid text can be written back exactly.
  std::string written;
  try {
    written = doc.dump();
  } catch (const nlohmann::json::type_error&) {
    written.clear();
  }
  if (!written.empty()) {
    robotsync::Result<robotsync::RobotInitConfig> again =
        robotsync::DecodeRobotInitConfig(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value.robotid() == config.value.robotid());
    FUZZ_CHECK(again.value.mac() == config.value.mac());
    FUZZ_CHECK(again.value.auth() == config.value.auth());
  }

  const robotsync::Error first = robotsync::VerifyRobotInitConfig(config.value, key);
  const robotsync::Error second = robotsync::VerifyRobotInitConfig(config.value, key);
  FUZZ_CHECK(first.ok() == second.ok());
  FUZZ_CHECK(first.text() == second.text());
  return 0;
}
