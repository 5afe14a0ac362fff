// The object-storage settings file. Every "$SECRET" in the input stands for
// a secret text: whatever the file looks like, no error may repeat it (the
// file holds the secret key). Accepted settings keep positive bounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "s3/s3_settings.h"

namespace {

constexpr std::string_view kPlaceholder = "$SECRET";
constexpr std::string_view kSecret = "zQ9-secret-marker-7Xw";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + kSecret.size())) {
    text.replace(at, kPlaceholder.size(), kSecret);
  }
  robotsync::Result<robotsync::s3::Settings> config =
      robotsync::s3::ParseSettings(text, "/etc/robot-syncd/s3.json");
  if (!config.ok()) {
    FUZZ_CHECK(config.error.text().find(kSecret) == std::string::npos);
    FUZZ_CHECK(config.error.text().find("secret-marker") == std::string::npos);
    FUZZ_CHECK(config.error.text().rfind(robotsync::s3::kUndecodableSettings, 0) == 0);
    return 0;
  }
  FUZZ_CHECK(config.value.MaxObjectSize > 0);
  FUZZ_CHECK(config.value.DownloadTimeout.count() > 0);
  return 0;
}
