/*
 * Pins the exact text and the kind that StatusToError gives for a table of statuses, from a normal
 * end to refusals by the server.
 */
#include "rpc/grpc_util.h"

#include <gtest/gtest.h>

namespace robotsync {
namespace {

// The rows cover the added and the already present "connection error" prefix, and an empty
// description, which leaves the text ending in a space.
TEST(StatusToErrorTest, CodeNameAndDescription) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, "", "EOF"},
      // Only an unavailable peer counts as a connection error, which the
      // engine answers with its reconnect pause.
      {grpc::StatusCode::UNAVAILABLE, "failed to connect",
       "rpc error: code = Unavailable desc = connection error: failed to connect"},
      {grpc::StatusCode::UNAVAILABLE, "connection error: reset",
       "rpc error: code = Unavailable desc = connection error: reset"},
      {grpc::StatusCode::CANCELLED, "stream stalled",
       "rpc error: code = Canceled desc = stream stalled"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded",
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
      {grpc::StatusCode::PERMISSION_DENIED, "robot unknown",
       "rpc error: code = PermissionDenied desc = robot unknown"},
      {grpc::StatusCode::INTERNAL, "", "rpc error: code = Internal desc = "},
      {grpc::StatusCode::UNAUTHENTICATED, "no",
       "rpc error: code = Unauthenticated desc = no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Error err = StatusToError(grpc::Status(c.code, c.message));
    EXPECT_EQ(err.text(), c.want);
    // Holds for the OK row too, since the end of a stream is reported as an error.
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.Is(ErrorKind::kConnection), c.code == grpc::StatusCode::UNAVAILABLE);
  }
}

}  // namespace
}  // namespace robotsync
