/*
 * Turns a server's delay, written as text or already worked out, into a Pushback. Text goes
 * through PushbackFromNumber, which hands what it read to PushbackFor, so the cap is applied in
 * one place.
 */
#include "common/pushback.h"

#include <charconv>

namespace robotsync {

Pushback LongestPushback(Pushback::Source source) {
  return Pushback{source, Pushback::Wait::kLongest, {}};
}

Pushback PushbackFor(Pushback::Source source, std::chrono::milliseconds wait) {
  if (wait.count() < 0) return LongestPushback(source);
  return Pushback{source, Pushback::Wait::kFor,
                  std::min<std::chrono::milliseconds>(wait, kLongestPushback)};
}

Pushback PushbackFromNumber(Pushback::Source source, std::string_view text,
                            std::chrono::milliseconds unit) {
  if (text.empty()) return LongestPushback(source);
  // from_chars would take a leading minus and stop quietly at the first non-digit, reading "1e9"
  // as 1, so the whole text is checked first.
  for (const char c : text) {
    if (c < '0' || c > '9') return LongestPushback(source);  // a sign, a fraction, a word
  }
  // The cap in units, rounded up; a number past it (or past 64 bits) is
  // the cap itself.
  const int64_t cap = (std::chrono::milliseconds(kLongestPushback).count() + unit.count() - 1) /
                      unit.count();
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > cap)) {
    return PushbackFor(source, kLongestPushback);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return LongestPushback(source);
  // n is at most cap here, so the product can't overflow: for seconds, cap is (1800000 + 999) /
  // 1000 = 1800.
  return PushbackFor(source, unit * n);
}

// kLongest outranks even a kFor at the cap, and kOrdinary yields to either; equal waits keep a.
Pushback LongerPushback(const Pushback& a, const Pushback& b) {
  if (a.kind == Pushback::Wait::kLongest) return a;
  if (b.kind == Pushback::Wait::kLongest) return b;
  if (a.kind == Pushback::Wait::kOrdinary) return b;
  if (b.kind == Pushback::Wait::kOrdinary) return a;
  return a.wait >= b.wait ? a : b;
}

}  // namespace robotsync
