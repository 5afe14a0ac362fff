#ifndef ROBOT_SYNC_COMMON_ERROR_H_
#define ROBOT_SYNC_COMMON_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

namespace robotsync {

// The result of a fallible operation: either success or a failure carrying
// its text. Callers that act on a failure test words in the text
// ("connection error", "EOF", "NoSuchKey").
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  static Error Ok() { return Error(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true on failure
  const std::string& text() const { return text_; }
  bool Contains(std::string_view words) const {
    return failed_ && text_.find(words) != std::string::npos;
  }

 private:
  bool failed_ = false;
  std::string text_;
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
