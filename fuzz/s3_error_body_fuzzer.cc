// The XML body of an object-storage error: the code and message taken from
// it are the text between the first opening tag and the closing tag after
// it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "s3/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view tag : {"Code", "Message"}) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const std::string element = robotsync::s3::XmlElement(body, tag);
    const size_t at = body.find(open);
    if (element.empty()) {
      FUZZ_CHECK(at == std::string_view::npos || body.find(close, at + open.size()) ==
                                                     at + open.size() ||
                 body.find(close, at + open.size()) == std::string_view::npos);
      continue;
    }
    FUZZ_CHECK(at != std::string_view::npos);
    FUZZ_CHECK(body.substr(at, open.size() + element.size() + close.size()) ==
               open + element + close);
    FUZZ_CHECK(element.find(close) == std::string::npos);
  }
  return 0;
}
