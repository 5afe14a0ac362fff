#ifndef ROBOT_SYNC_COMMON_ERROR_H_
#define ROBOT_SYNC_COMMON_ERROR_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace robotsync {

// What a failure is. It is set where the error is made, and every decision
// about an error reads it, never words in the text (a text may quote a key,
// a URL or a peer's message).
enum class ErrorKind {
  kOther,
  // A peer (the cloud, the database, object storage) could not be reached,
  // or the connection to it broke.
  kConnection,
  // The database refused a record for the values it carried; the record is
  // at fault, not the connection or the schema.
  kRecordRefused,
  // The database undid the transaction, whole (a deadlock) or in part (a
  // lock wait that timed out): it cannot be kept, and nothing of it is
  // stored.
  kRolledBack,
  // The object does not exist.
  kNotFound,
  // A request refused before anything was sent, such as an empty key.
  kInvalidParameter,
  // A peer sent nothing for longer than its bound.
  kStalled,
  // A local file or directory could not be read, created, written, flushed
  // or moved.
  kLocalIo,
  // A settings file cannot be used: it was read but cannot be decoded, or
  // what is at its path is no regular file, or too large to be one.
  kBadSettings,
  // Writing would leave less free space than the reserve the service keeps.
  kNoSpace,
  // A download that waits for an unmetered link: not sent, or stopped with
  // what arrived kept for later.
  kDeferred,
  // A message from a peer larger than this service takes, refused by its
  // own limit: the message is at fault, not the peer's health.
  kTooLarge,
};

// A busy server's request to wait before asking again, carried by the error
// of the request it refused: gRPC's RESOURCE_EXHAUSTED or UNAVAILABLE with
// a pushback, S3's 503 SlowDown or a 429.
struct Pushback {
  enum class Source { kApi, kObjectStorage };
  enum class Wait {
    kFor,       // "wait" as the server asked
    kOrdinary,  // the server named no time: the caller's own back-off
    kLongest,   // "do not retry soon" (an unreadable or negative time)
  };
  Source source = Source::kApi;
  Wait kind = Wait::kOrdinary;
  std::chrono::milliseconds wait{0};  // kFor only
};

// The peer whose failure an error is, where the code that met it knows: a
// connection error of the database or of object storage is told apart from
// the cloud API's (kUnknown).
enum class Peer { kUnknown, kDatabase, kObjectStorage };

// The result of a fallible operation: either success or a failure carrying
// its kind and its text, which is what the log shows, and a busy server's
// pushback when it sent one.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  Error(ErrorKind kind, std::string text) : failed_(true), kind_(kind), text_(std::move(text)) {}
  explicit Error(std::string text) : Error(ErrorKind::kOther, std::move(text)) {}

  static Error Ok() { return Error(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true on failure
  // kOther on success.
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return failed_ && kind_ == kind; }
  const std::string& text() const { return text_; }

  const std::optional<Pushback>& pushback() const { return pushback_; }
  Error WithPushback(Pushback p) && {
    pushback_ = p;
    return std::move(*this);
  }

  Peer peer() const { return peer_; }
  // The peer's host:port, when known.
  const std::string& peer_address() const { return peer_address_; }
  Error AtPeer(Peer peer, std::string address) && {
    peer_ = peer;
    peer_address_ = std::move(address);
    return std::move(*this);
  }

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
  std::optional<Pushback> pushback_;  // of a failure only
  Peer peer_ = Peer::kUnknown;
  std::string peer_address_;
};

// A value, or the error that stopped it from being made.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;

  bool ok() const { return error.ok(); }
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_ERROR_H_
