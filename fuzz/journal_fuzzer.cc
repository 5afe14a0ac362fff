// The journal's native encoding. The input is a list of names and values
// separated by NUL bytes. Each name becomes a journal field name of digits,
// capitals and "_"; the datagram, read back the way journald reads it,
// gives exactly the fields that went in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "log/journal.h"

namespace {

// journald's reading of a native datagram; false when it is malformed.
bool Parse(std::string_view payload, robotsync::log::JournalFields* out) {
  while (!payload.empty()) {
    const size_t nl = payload.find('\n');
    if (nl == std::string_view::npos) return false;
    const std::string_view line = payload.substr(0, nl);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      out->emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
      payload.remove_prefix(nl + 1);
      continue;
    }
    payload.remove_prefix(nl + 1);
    if (payload.size() < 8) return false;
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len |= uint64_t{static_cast<unsigned char>(payload[i])} << (8 * i);
    payload.remove_prefix(8);
    if (payload.size() < len + 1 || payload[len] != '\n') return false;
    out->emplace_back(std::string(line), std::string(payload.substr(0, len)));
    payload.remove_prefix(len + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  robotsync::log::JournalFields fields;
  std::string pending_name;
  bool have_name = false;
  for (size_t start = 0; start <= input.size() && fields.size() < 16;) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    const std::string_view piece = input.substr(start, nul - start);
    if (!have_name) {
      pending_name = robotsync::log::StringifyKey(piece);
      for (char c : pending_name) {
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_');
      }
      have_name = true;
    } else {
      // Only names journald accepts go out: not empty, not starting with
      // "_" or a digit.
      if (!pending_name.empty() && pending_name.front() != '_' &&
          !(pending_name.front() >= '0' && pending_name.front() <= '9')) {
        fields.emplace_back(pending_name, std::string(piece));
      }
      have_name = false;
    }
    start = nul + 1;
  }
  robotsync::log::JournalFields read;
  FUZZ_CHECK(Parse(robotsync::log::SerializeJournalFields(fields), &read));
  FUZZ_CHECK(read == fields);
  return 0;
}
