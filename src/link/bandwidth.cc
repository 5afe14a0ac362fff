/*
 * Parses rates and timetables of rates, and finds the rate in force at a local time. Parse cuts
 * the text into slots, passes each time to MinuteOfDay and each rate to ParseRate, and sorts the
 * finished slots by starting minute. RateAt depends on that order for its binary search. Refusals
 * travel up as Result errors: ParseOneRate words the reason, and Parse puts the slot's place in
 * front of it.
 */
#include "link/bandwidth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "log/log.h"

namespace robotsync {
namespace {

constexpr int kMinutesInDay = 24 * 60;
// The largest rate read: a petabyte a second is no cap anyone means, and
// keeps the arithmetic in range.
constexpr double kMostRate = 1e15;

// The sizes are compared first because this form of std::equal takes no end for "b" and would read
// past a shorter one.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The number is scanned by hand so that strtod sees only digits and at most one point; signs,
// exponents and "inf" are refused before it.
Result<int64_t> ParseOneRate(std::string_view text) {
  const auto refuse = [](const char* why) -> Result<int64_t> {
    return {0, Error(std::string("the rate ") + why)};
  };
  if (EqualsIgnoringCase(text, "off")) return {0, Error::Ok()};
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  const size_t whole = i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  // No leading digit refuses "" and ".5M"; i == whole + 1 is a point with no digit after it, as in
  // "1.M".
  if (whole == 0 || i == whole + 1 || i > 20) {
    return refuse("is not a rate: a number of KiB/s, or with B, K, M or G; or off");
  }
  double unit = 1024;  // a bare number is KiB/s
  if (i < text.size()) {
    switch (std::tolower(static_cast<unsigned char>(text[i]))) {
      case 'b': unit = 1; break;
      case 'k': unit = 1024; break;
      case 'm': unit = 1024.0 * 1024; break;
      case 'g': unit = 1024.0 * 1024 * 1024; break;
      default: return refuse("is not a rate: a number of KiB/s, or with B, K, M or G; or off");
    }
    // The unit must be the last character: "10MB" stops at i = 2 with size 4 and is refused.
    if (i + 1 != text.size()) {
      return refuse("is not a rate: a number of KiB/s, or with B, K, M or G; or off");
    }
  }
  const double bytes = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr) * unit;
  if (bytes == 0) return refuse("is no cap: write off for none");
  if (bytes < kLeastRate) return refuse("is below the least cap, 1K");
  if (bytes > kMostRate) return refuse("is too large");
  // A fraction may leave part of a byte: "1.3K" is 1331.2 and becomes 1331. The upper bound above
  // keeps llround in range.
  return {static_cast<int64_t>(std::llround(bytes)), Error::Ok()};
}

// The index counts days from Monday; Parse multiplies it by kMinutesInDay, and RateAt shifts
// tm_wday to the same count.
constexpr std::array<const char*, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// "HH:MM" (the hour in one digit or two) as minutes of the day; -1 when it
// is not one.
int MinuteOfDay(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) {
    return -1;
  }
  // stoi throws on text that is no number, so every character but the colon must be a digit first.
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != colon && !std::isdigit(static_cast<unsigned char>(t[i]))) return -1;
  }
  const int hour = std::stoi(std::string(t.substr(0, colon)));
  const int minute = std::stoi(std::string(t.substr(colon + 1)));
  if (hour > 23 || minute > 59) return -1;
  return hour * 60 + minute;
}

}  // namespace

Result<int64_t> ParseRate(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return ParseOneRate(text);
  if (text.find(':', colon + 1) != std::string_view::npos) {
    return {0, Error("the rate has more than one \":\"")};
  }
  // UPLOAD:DOWNLOAD: nothing is uploaded, but the upload side must read.
  if (Result<int64_t> up = ParseOneRate(text.substr(0, colon)); !up.ok()) return up;
  return ParseOneRate(text.substr(colon + 1));
}

Result<BandwidthSchedule> BandwidthSchedule::Parse(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (size_t i = 0; i < text.size();) {
    const size_t end = text.find_first_of(" \t;", i);
    // For the last token "end" is npos, and substr cuts the oversized count to what is left. Runs
    // of separators give empty tokens, which are dropped.
    const std::string_view token = text.substr(i, end - i);
    if (!token.empty()) tokens.push_back(token);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  BandwidthSchedule schedule;
  if (tokens.empty()) return {schedule, Error::Ok()};
  for (size_t n = 0; n < tokens.size(); ++n) {
    const std::string_view token = tokens[n];
    const auto refuse = [&](const std::string& why) -> Result<BandwidthSchedule> {
      return {{}, Error(log::Sprintf("slot %d of %d: %s", n + 1, tokens.size(), why))};
    };
    const size_t comma = token.find(',');
    if (comma == std::string_view::npos) {
      // A rate alone: the whole timetable, for every hour.
      if (tokens.size() != 1) {
        return refuse("a rate without a time, next to other slots (give it one: HH:MM,RATE)");
      }
      Result<int64_t> rate = ParseRate(token);
      if (!rate.ok()) return refuse(rate.error.text());
      schedule.slots_.push_back({0, rate.value});
      return {schedule, Error::Ok()};
    }
    std::string_view when = token.substr(0, comma);
    int day = -1;
    if (const size_t dash = when.find('-'); dash != std::string_view::npos) {
      for (size_t d = 0; d < kDays.size(); ++d) {
        if (EqualsIgnoringCase(when.substr(0, dash), kDays[d])) day = static_cast<int>(d);
      }
      if (day < 0) return refuse("the day is not one of Mon, Tue, Wed, Thu, Fri, Sat, Sun");
      when.remove_prefix(dash + 1);
    }
    const int minute = MinuteOfDay(when);
    if (minute < 0) return refuse("the time is not HH:MM from 00:00 to 23:59");
    // The first slot settles whether the timetable is weekly; each later one must agree, so all
    // minutes count from the same start.
    if (n > 0 && (day >= 0) != schedule.weekly_) {
      return refuse("daily and weekly slots together");
    }
    schedule.weekly_ = day >= 0;
    Result<int64_t> rate = ParseRate(token.substr(comma + 1));
    if (!rate.ok()) return refuse(rate.error.text());
    // "Tue-10:20" is 1 * 1440 + 620 = 2060. Comparing minutes rather than text catches "08:00"
    // next to "8:00", both 480.
    const int at = (day < 0 ? 0 : day * kMinutesInDay) + minute;
    for (const Slot& s : schedule.slots_) {
      if (s.minute == at) return refuse("another slot starts at the same time");
    }
    schedule.slots_.push_back({at, rate.value});
  }
  std::sort(schedule.slots_.begin(), schedule.slots_.end());
  return {schedule, Error::Ok()};
}

int64_t BandwidthSchedule::RateAt(const std::tm& local) const {
  if (slots_.empty()) return 0;
  int at = local.tm_hour * 60 + local.tm_min;
  // Monday becomes (1 + 6) % 7 = 0 and Sunday (0 + 6) % 7 = 6, as in kDays.
  if (weekly_) at += ((local.tm_wday + 6) % 7) * kMinutesInDay;  // tm_wday 0 is Sunday
  // The last slot that began at or before "at"; before the first, the last
  // of the cycle still holds.
  auto after = std::upper_bound(slots_.begin(), slots_.end(), Slot{at, 0});
  // upper_bound passes a slot equal to "at", so with slots at 480 and 720, minute 480 already gets
  // the first one's rate.
  return after == slots_.begin() ? slots_.back().rate : std::prev(after)->rate;
}

int64_t BandwidthSchedule::LowestCap() const {
  int64_t lowest = 0;
  for (const Slot& s : slots_) {
    // A slot's 0 is "off" and is skipped; in "lowest" 0 means no cap found yet.
    if (s.rate > 0 && (lowest == 0 || s.rate < lowest)) lowest = s.rate;
  }
  return lowest;
}

}  // namespace robotsync
