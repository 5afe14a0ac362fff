// An object store's answer head, line by line as libcurl hands it over,
// and the image state that the service records from it and reads back.
// Nothing in it may throw or crash, a range read from it is sound, and a
// state is written only for an ETag fit to send back, and reads back as
// written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "images/image_file.h"
#include "s3/etag.h"
#include "s3/response_head.h"

using robotsync::ImageState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  robotsync::s3::ResponseHead head;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = input.find('\n', start);
    head.Add(input.substr(start, end == std::string_view::npos ? end : end - start + 1));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  FUZZ_CHECK(head.status >= 0 && head.status <= 999);
  FUZZ_CHECK(head.content_length >= -1);
  if (head.range_first >= 0) {
    FUZZ_CHECK(head.range_first <= head.range_last);
    FUZZ_CHECK(head.range_size == -1 || head.range_last < head.range_size);
  }
  FUZZ_CHECK(robotsync::s3::Md5OfEtag(head.etag).empty() != robotsync::s3::IsPlainMd5(head.etag));

  // The state of a partial image and of a whole one, with that ETag.
  ImageState partial;
  partial.key = "maps/m.pgm";
  partial.etag = head.etag;
  partial.kept = head.range_first >= 0 ? head.range_first : 0;
  partial.object_size = head.range_size;
  ImageState whole = partial;
  whole.kept = -1;
  whole.object_size = -1;
  whole.size = head.content_length >= 0 ? head.content_length : 0;
  for (const ImageState& s : {partial, whole}) {
    const std::string text = s.Encode();
    FUZZ_CHECK(text.empty() == !robotsync::s3::IsSendableEtag(head.etag));
    if (!text.empty()) FUZZ_CHECK(ImageState::Decode(text) == s);
  }

  // Any attribute text at all: read without a throw, and what reads as a
  // state writes back to the same state.
  if (const std::optional<ImageState> read = ImageState::Decode(input)) {
    const std::string again = read->Encode();
    FUZZ_CHECK(!again.empty() || input.size() > 3900);
    if (!again.empty()) FUZZ_CHECK(ImageState::Decode(again) == read);
  }
  return 0;
}
