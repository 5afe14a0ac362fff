// The log formatter. The input is a format, then values separated by NUL
// bytes. Formatting never fails whatever the verbs and values; a format
// without verbs and without values prints as it is; %q quotes into one
// line of printable text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "log/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos || parts.size() == 8) break;
    start = nul + 1;
  }
  const std::string_view format = parts.front();
  std::vector<robotsync::log::LogArg> args;
  for (size_t i = 1; i < parts.size(); ++i) {
    // Odd places hold numbers, even ones texts.
    args.push_back({std::string(parts[i]), i % 2 == 0});
  }

  const std::string out = robotsync::log::FormatArgs(format, args);
  if (args.empty() && format.find('%') == std::string_view::npos) FUZZ_CHECK(out == format);
  robotsync::log::JoinArgs(args);

  const std::string quoted = robotsync::log::Quote(format);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (char c : quoted) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f);
  }
  return 0;
}
