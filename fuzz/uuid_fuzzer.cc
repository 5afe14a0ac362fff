// UUID text: whatever parses prints in the canonical form, and that form
// parses back to the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "store/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  robotsync::Result<robotsync::UUID> parsed = robotsync::UUID::Parse(text);
  if (!parsed.ok()) return 0;
  const std::string printed = parsed.value.String();
  FUZZ_CHECK(printed.size() == 36);
  for (size_t i = 0; i < printed.size(); ++i) {
    const char c = printed[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      FUZZ_CHECK(c == '-');
    } else {
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
  }
  robotsync::Result<robotsync::UUID> again = robotsync::UUID::Parse(printed);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value == parsed.value);
  FUZZ_CHECK(again.value.String() == printed);
  return 0;
}
