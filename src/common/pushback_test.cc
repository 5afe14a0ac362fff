/*
 * Runs one table of delays, written the way each server writes them, through StatusToError or
 * StorePushback, and compares the source, kind and wait of the Pushback that comes back. Read
 * builds a whole answer around the value, so a case covers finding the delay in a trailer, status
 * details or header as well as reading the number.
 */
#include "common/pushback.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "rpc/grpc_util.h"
#include "s3/response_head.h"

namespace robotsync {
namespace {

using Wait = Pushback::Wait;
using std::chrono::milliseconds;

// Passed to StorePushback as the present and used as the base of the table's dates, so a date 90 s
// on gives exactly 90000 ms whatever the real clock says.
constexpr int64_t kNow = 1800000000;  // the robot's wall clock, Unix seconds
// 30 minutes, so 1800000 ms.
constexpr int64_t kCapMs = std::chrono::milliseconds(kLongestPushback).count();

// Where the server wrote its delay.
enum class Form { kApiTrailer, kApiRetryInfo, kStoreMillis, kStoreRetryAfter };

// What the service read of "value" written in "form", through the reader
// of that server's answers.
std::optional<Pushback> Read(Form form, const std::string& value) {
  switch (form) {
    case Form::kApiTrailer: {
      const grpc::Status status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
      Trailers trailers;
      // string_ref doesn't copy: the trailer points into value, which must live until
      // StatusToError has returned.
      trailers.emplace("grpc-retry-pushback-ms", grpc::string_ref(value));
      return StatusToError(status, &trailers).pushback();
    }
    case Form::kApiRetryInfo: {
      google::rpc::RetryInfo info;
      // stoll throws on text that isn't a number or doesn't fit 64 bits, so the RetryInfo rows
      // hold only whole numbers up to 2^63-1.
      info.mutable_retry_delay()->set_seconds(std::stoll(value));
      google::rpc::Status details;
      details.set_code(static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
      // The RetryInfo travels packed in a google.rpc.Status, whose serialized bytes become the
      // gRPC status's binary error details.
      details.add_details()->PackFrom(info);
      const grpc::Status status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy",
                                details.SerializeAsString());
      return StatusToError(status).pushback();
    }
    case Form::kStoreMillis:
    case Form::kStoreRetryAfter: {
      s3::ResponseHead head;
      head.Add("HTTP/1.1 503 Slow Down\r\n");
      head.Add((form == Form::kStoreMillis ? "x-amz-retry-after: " : "Retry-After: ") + value +
               "\r\n");
      return s3::StorePushback(head, "SlowDown", kNow);
    }
  }
  // Each Form returns from the switch; this line is reached only by a value outside the enum.
  return std::nullopt;
}

// Every server's named delay is read by one rule, whichever server named
// it and however: huge values are capped, negative or unreadable ones mean
// "do not retry soon", and a date that has passed means now.
TEST(PushbackTest, EveryFormOfEveryServerIsReadByOneRule) {
  struct Case {
    const char* name;
    Form form;
    std::string value;
    Wait want;
    int64_t want_ms;  // kFor only
  };
  // 8192 letters without a digit: length alone must not make it count as a number too long for 64
  // bits, which would give the cap instead of kLongest.
  const std::string garbage(8192, 'z');
  // Writes Unix seconds as an HTTP date in GMT. The day and month names come from the C locale, so
  // they are English only while the test leaves that at its default.
  const auto date = [](int64_t unix_seconds) {
    char text[64];
    const time_t t = unix_seconds;
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return std::string(text);
  };
  // The large numbers sit at the edges of 64 bits: 2^63-1 still fits int64_t, while 2^63 and
  // 2^64-1 don't, and all must end at the cap. "1e9" starts with a digit, so a reader that stopped
  // at the first bad character would take it as 1. A date a year on is 31536000 s away and is
  // capped; one an hour past gives a wait of 0, not kLongest.
  const Case cases[] = {
      {"api: milliseconds", Form::kApiTrailer, "20000", Wait::kFor, 20000},
      {"api: 2^63-1 ms", Form::kApiTrailer, "9223372036854775807", Wait::kFor, kCapMs},
      {"api: 2^64-1 ms", Form::kApiTrailer, "18446744073709551615", Wait::kFor, kCapMs},
      {"api: negative", Form::kApiTrailer, "-1", Wait::kLongest, 0},
      {"api: a word", Form::kApiTrailer, "soon", Wait::kLongest, 0},
      {"api: a fraction", Form::kApiTrailer, "1e9", Wait::kLongest, 0},
      {"api: 8 KiB of garbage", Form::kApiTrailer, garbage, Wait::kLongest, 0},
      {"api: RetryInfo seconds", Form::kApiRetryInfo, "90", Wait::kFor, 90000},
      {"api: RetryInfo 2^63-1 s", Form::kApiRetryInfo, "9223372036854775807", Wait::kFor, kCapMs},
      {"api: RetryInfo negative", Form::kApiRetryInfo, "-5", Wait::kLongest, 0},
      {"s3: x-amz-retry-after", Form::kStoreMillis, "1500", Wait::kFor, 1500},
      {"s3: x-amz-retry-after 2^63-1", Form::kStoreMillis, "9223372036854775807", Wait::kFor,
       kCapMs},
      {"s3: x-amz-retry-after 2^64-1", Form::kStoreMillis, "18446744073709551615", Wait::kFor,
       kCapMs},
      {"s3: x-amz-retry-after negative", Form::kStoreMillis, "-1", Wait::kLongest, 0},
      {"s3: Retry-After seconds", Form::kStoreRetryAfter, "120", Wait::kFor, 120000},
      {"s3: Retry-After 2^63", Form::kStoreRetryAfter, "9223372036854775808", Wait::kFor, kCapMs},
      {"s3: Retry-After -5", Form::kStoreRetryAfter, "-5", Wait::kLongest, 0},
      {"s3: Retry-After -1", Form::kStoreRetryAfter, "-1", Wait::kLongest, 0},
      {"s3: Retry-After 1e9", Form::kStoreRetryAfter, "1e9", Wait::kLongest, 0},
      {"s3: Retry-After 8 KiB of garbage", Form::kStoreRetryAfter, garbage, Wait::kLongest, 0},
      {"s3: Retry-After a date 90 s on", Form::kStoreRetryAfter, date(kNow + 90), Wait::kFor,
       90000},
      {"s3: Retry-After a date in a year", Form::kStoreRetryAfter, date(kNow + 365 * 86400),
       Wait::kFor, kCapMs},
      {"s3: Retry-After a date past", Form::kStoreRetryAfter, date(kNow - 3600), Wait::kFor, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Pushback> got = Read(c.form, c.value);
    // Ends the whole test when a case yields no pushback, because the checks below dereference
    // got.
    ASSERT_TRUE(got.has_value());
    const bool api = c.form == Form::kApiTrailer || c.form == Form::kApiRetryInfo;
    EXPECT_EQ(got->source, api ? Pushback::Source::kApi : Pushback::Source::kObjectStorage);
    EXPECT_EQ(got->kind, c.want);
    if (c.want == Wait::kFor) {
      EXPECT_EQ(got->wait.count(), c.want_ms);
    }
  }
}

}  // namespace
}  // namespace robotsync
