// The configuration reader: any text parses or is refused, and every value
// it gives, references resolved, stays within the size bound and is the
// same each time it is asked for.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/ini.h"
#include "fuzz_check.h"

namespace {

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  robotsync::Result<robotsync::IniFile> ini = robotsync::IniFile::Parse(text);
  if (!ini.ok()) {
    FUZZ_CHECK(!ini.error.text().empty());
    return 0;
  }
  // The names the text may define: section headers and the part of each
  // line before its first "=" or ":".
  std::set<std::string> sections = {robotsync::kDefaultSection};
  std::set<std::string> keys;
  size_t start = 0;
  while (start <= text.size() && sections.size() + keys.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      sections.insert(line.substr(1, line.size() - 2));
    } else if (const size_t sep = line.find_first_of("=:"); sep != std::string::npos) {
      keys.insert(Trim(line.substr(0, sep)));
    }
    start = end + 1;
  }
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      auto value = ini.value.Value(section, key);
      auto again = ini.value.Value(section, key);
      FUZZ_CHECK(value.ok() == again.ok());
      if (!value.ok()) {
        FUZZ_CHECK(value.error.text() == again.error.text());
        continue;
      }
      FUZZ_CHECK(value.value == again.value);
      if (value.value) FUZZ_CHECK(value.value->size() <= robotsync::kMaxValueSize);
    }
  }
  return 0;
}
