#ifndef ROBOT_SYNC_LOG_FORMAT_H_
#define ROBOT_SYNC_LOG_FORMAT_H_

// Text forms of values in log lines: printf-style formats with the verbs %d,
// %s, %v and %q, and the "values joined" form in which neighbouring values
// are separated by a blank only when neither of them is a text.

#include <fmt/format.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace robotsync::log {

// One value, turned into its default text form.
struct LogArg {
  std::string text;
  bool is_text = false;  // a string value, as opposed to a number, error, ...
};

// Double-quoted text with escapes, as %q prints it.
std::string Quote(std::string_view s);

template <typename T>
LogArg MakeLogArg(const T& v);

namespace internal {

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept HasShortDebugString = requires(const T& v) {
  { v.ShortDebugString() } -> std::convertible_to<std::string>;
};

// Types of other modules give their text form through a free function
// ToLogText found by argument-dependent lookup.
template <typename T>
concept HasToLogText = requires(const T& v) {
  { ToLogText(v) } -> std::convertible_to<std::string>;
};

template <typename T>
concept Dereferenceable = requires(const T& v) {
  *v;
  { v == nullptr } -> std::convertible_to<bool>;
};

}  // namespace internal

template <typename T>
LogArg MakeLogArg(const T& v) {
  if constexpr (internal::StringLike<T>) {
    return {std::string(std::string_view(v)), true};
  } else if constexpr (std::is_same_v<T, robotsync::Error>) {
    return {v.ok() ? std::string("<nil>") : v.text(), false};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {v ? "true" : "false", false};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return {fmt::format("{}", v), false};
  } else if constexpr (internal::HasToLogText<T>) {
    return {ToLogText(v), false};
  } else if constexpr (internal::HasShortDebugString<T>) {
    return {v.ShortDebugString(), false};
  } else if constexpr (internal::Dereferenceable<T>) {
    if (v == nullptr) return {"<nil>", false};
    return MakeLogArg(*v);
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type in log lines");
  }
}

// Applies a printf-style format to already converted values.
std::string FormatArgs(std::string_view format, const std::vector<LogArg>& args);

// The verbs in a format: "%" and the character after it, "%%" excepted. A
// "%" at the very end is printed as it is.
constexpr size_t CountVerbs(std::string_view format) {
  size_t verbs = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[++i] != '%') ++verbs;
  }
  return verbs;
}

namespace internal {
// Not constexpr: called while checking a format at compile time, it makes
// the call that disagrees fail to compile, with this name in the message.
inline void the_log_format_has_more_or_fewer_verbs_than_values() {}
}  // namespace internal

// A format made at run time, for the few formats that come from a table;
// its verbs are not checked.
struct RuntimeFormat {
  std::string_view text;
};

// A format string checked when the call is compiled: it has one verb per
// value in Args.
template <typename... Args>
struct FormatString {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& format) : text(format) {
    if (CountVerbs(text) != sizeof...(Args)) {
      internal::the_log_format_has_more_or_fewer_verbs_than_values();
    }
  }
  FormatString(RuntimeFormat format) : text(format.text) {}

  std::string_view text;
};

// The values one after another, with a blank between two neighbours only
// when neither is a text.
std::string JoinArgs(const std::vector<LogArg>& args);

template <typename... Args>
std::string Sprintf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return FormatArgs(format.text, std::vector<LogArg>{MakeLogArg(args)...});
}

template <typename... Args>
std::string Sprint(const Args&... args) {
  return JoinArgs(std::vector<LogArg>{MakeLogArg(args)...});
}

}  // namespace robotsync::log

#endif  // ROBOT_SYNC_LOG_FORMAT_H_
