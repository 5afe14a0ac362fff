/*
 * Checks the parsing of Content-Range values and the way ResponseHead::Add builds up and resets
 * its state line by line. No connection is needed: the lines are literals in the form a server
 * sends them.
 */
#include "s3/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robotsync::s3 {
namespace {

TEST(ContentRangeTest, OnlyAWellFormedRangeIsRead) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first = 0, last = 0, size = 0;
  };
  const Case cases[] = {
      {"bytes 0-99/100", true, 0, 99, 100},
      {"bytes 4194304-25165823/25165824", true, 4194304, 25165823, 25165824},
      {"  Bytes 5-9/*\r\n", true, 5, 9, -1},
      {"bytes 5-9/9", false},         // ends past its size
      {"bytes 9-5/100", false},       // ends before it starts
      {"bytes -5/100", false},
      {"bytes 5-/100", false},
      {"bytes 5-9", false},
      {"items 0-9/10", false},
      {"bytes 0-9/10x", false},
      {"bytes +1-9/10", false},
      {"bytes 0-9999999999999999999/99999999999999999999", false},  // past 18 digits
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A start value that no parse yields: -1 would not do, as it is what a size of "*" gives.
    int64_t first = -7, last = -7, size = -7;
    EXPECT_EQ(ParseContentRange(c.value, &first, &last, &size), c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(first, -7) << "left alone";
    }
  }
}

// A status line starts a new head: what came before it (a redirect, a
// proxy's answer, a 100 Continue) leaves nothing in the object's head.
TEST(ResponseHeadTest, EachStatusLineStartsAFreshHead) {
  // Three heads in a row; what is expected belongs to the last. The redirect's ETag, KMS mark and
  // length of 5 must be gone.
  ResponseHead head;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n",
                           "HTTP/1.1 301 Moved\r\n", "ETag: \"old\"\r\n",
                           "x-amz-server-side-encryption: aws:kms\r\n", "Content-Length: 5\r\n",
                           "\r\n", "HTTP/1.1 206 Partial Content\r\n", "etag:  \"new\" \r\n",
                           "Content-Range: bytes 10-19/20\r\n"}) {
    head.Add(line);
  }
  EXPECT_EQ(head.status, 206);
  // The blanks around the value are trimmed, but the quotes are part of the ETag and stay.
  EXPECT_EQ(head.etag, "\"new\"");
  EXPECT_FALSE(head.opaque_etag);
  EXPECT_EQ(head.content_length, -1);
  EXPECT_EQ(head.range_first, 10);
  EXPECT_EQ(head.range_size, 20);
  // The two earlier blank lines set this flag, and the status line after each cleared it.
  EXPECT_FALSE(head.ended);
  head.Add("\r\n");
  EXPECT_TRUE(head.ended);
}

// A name that merely begins with the encryption header's must not count, as the key-id row shows;
// the customer-key headers do count, by their prefix.
TEST(ResponseHeadTest, EncryptionThatHidesTheDigest) {
  struct Case {
    const char* line;
    bool opaque;
  };
  const Case cases[] = {
      {"x-amz-server-side-encryption: aws:kms", true},
      {"X-Amz-Server-Side-Encryption: aws:kms:dsse", true},
      {"x-amz-server-side-encryption: AES256", false},
      {"x-amz-server-side-encryption-customer-algorithm: AES256", true},
      {"x-amz-server-side-encryption-aws-kms-key-id: k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ResponseHead head;
    head.Add("HTTP/1.1 200 OK");
    head.Add(c.line);
    EXPECT_EQ(head.opaque_etag, c.opaque);
  }
}

}  // namespace
}  // namespace robotsync::s3
