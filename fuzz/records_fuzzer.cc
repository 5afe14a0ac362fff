// Cron-task and work-map records from the cloud: a decoded record, written
// back as JSON by its field table, decodes to the very same fields; a
// payload that does not decode gets an error text that is UTF-8 whatever
// the payload's bytes (it goes to the log), and PayloadUuid reads what it
// can without failing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "store/records.h"

namespace {

// Builds the JSON object from the field table alone. Each table entry carries a variant of member
// pointers, so std::visit compiles the lambda once for each member type and picks the right one at
// run time.
template <typename T>
nlohmann::json Encode(const T& record) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& f : robotsync::Fields(&record)) {
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          // A UUID is written as its text. Other members are assigned as they are, so a new field
          // type must be one that nlohmann::json can convert.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, robotsync::UUID>) {
            doc[f.json_key] = v.String();
          } else {
            doc[f.json_key] = v;
          }
        },
        f.ref);
  }
  return doc;
}

template <typename T>
bool SameFields(const T& a, const T& b) {
  for (const auto& f : robotsync::Fields(&a)) {
    const bool same = std::visit(
        [&](auto member) {
          const auto& x = a.*member;
          const auto& y = b.*member;
          // Comparing bytes also makes a NaN equal to itself, which == would not.
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, double>) {
            return std::memcmp(&x, &y, sizeof(double)) == 0;  // -0 and 0 differ
          } else {
            return x == y;
          }
        },
        f.ref);
    if (!same) return false;
  }
  return true;
}

template <typename T>
void RoundTrip(robotsync::Result<T> (*decode)(std::string_view), std::string_view text) {
  robotsync::Result<T> record = decode(text);
  if (!record.ok()) {
    FUZZ_CHECK(!record.error.text().empty());
    bool utf8 = true;
    try {
      (void)nlohmann::json(record.error.text()).dump();
    } catch (const nlohmann::json::exception&) {
      utf8 = false;
    }
    FUZZ_CHECK(utf8);
    return;
  }
  const std::string written = Encode(record.value).dump();
  robotsync::Result<T> again = decode(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(SameFields(record.value, again.value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(&robotsync::DecodeCronTask, text);
  RoundTrip(&robotsync::DecodeWorkMap, text);
  if (const std::optional<robotsync::UUID> uuid = robotsync::PayloadUuid(text)) {
    FUZZ_CHECK(robotsync::UUID::Parse(uuid->String()).ok());
  }
  return 0;
}
