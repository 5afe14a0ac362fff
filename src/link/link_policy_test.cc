#include "link/link_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "link/rate_pacer.h"

namespace robotsync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LinkPolicyTest, NetworkManagersValues) {
  // NMMetered: unknown, yes, no, guess-yes, guess-no, and a value it may add.
  const std::pair<uint32_t, bool> cases[] = {{0, false}, {1, true},  {2, false},
                                             {3, true},  {4, false}, {5, false}};
  for (const auto& [value, metered] : cases) EXPECT_EQ(IsMeteredValue(value), metered) << value;
}

TEST(LinkPolicyTest, OnMeteredValues) {
  EXPECT_EQ(ParseOnMetered("").value, OnMetered::kIgnore);
  EXPECT_EQ(ParseOnMetered("ignore").value, OnMetered::kIgnore);
  EXPECT_EQ(ParseOnMetered("wait").value, OnMetered::kWait);
  EXPECT_EQ(ParseOnMetered("cap").value, OnMetered::kCap);
  for (const char* bad : {"Wait", "hold", " wait"}) {
    EXPECT_FALSE(ParseOnMetered(bad).ok()) << bad;
  }
}

TEST(LinkPolicyTest, WhatEachModeDoesOnAMeteredLink) {
  struct Case {
    OnMetered mode;
    bool holding;
    int64_t cap;
  };
  const Case cases[] = {{OnMetered::kIgnore, false, 0},
                        {OnMetered::kWait, true, 0},
                        {OnMetered::kCap, false, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    LinkPolicy link(c.mode, 65536);
    EXPECT_FALSE(link.Holding());
    EXPECT_EQ(link.Cap(), 0) << "an unmetered link is never capped";
    link.SetMetered(true);
    EXPECT_EQ(link.Holding(), c.holding);
    EXPECT_EQ(link.Cap(), c.cap);
    link.SetMetered(false);
    EXPECT_FALSE(link.Holding());
    EXPECT_EQ(link.Cap(), 0);
  }
}

// The maps owed while the link was metered are handed over, once, when it
// turns unmetered; a map is not owed on a link that no longer holds back.
TEST(LinkPolicyTest, OwedMapsAreHandedOverWhenTheLinkIsUnmetered) {
  LinkPolicy link(OnMetered::kWait, 0);
  std::deque<std::pair<bool, std::vector<std::string>>> changes;
  link.SetChangeHook([&](bool metered, std::vector<std::string> owed) {
    changes.emplace_back(metered, std::move(owed));
  });
  EXPECT_FALSE(link.Owe("m1")) << "unmetered: nothing waits";
  link.SetMetered(true);
  link.SetMetered(true);  // no change, no call
  EXPECT_TRUE(link.Owe("m1"));
  EXPECT_TRUE(link.Owe("m2"));
  EXPECT_TRUE(link.Owe("m1"));
  EXPECT_EQ(link.owed(), 2u);
  link.SetMetered(false);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].first);
  EXPECT_THAT(changes[0].second, IsEmpty());
  EXPECT_FALSE(changes[1].first);
  EXPECT_THAT(changes[1].second, ElementsAre("m1", "m2"));
  EXPECT_EQ(link.owed(), 0u);
}

// A body read as fast as the pacer lets it, piece by piece, on a manual
// clock: every second (from any piece on) carries at most 1.05 times the cap
// in force, after a long pause and across a change of cap, and the pacer
// does not hold the body back below its cap either.
TEST(RatePacerTest, NoSecondCarriesMoreThanItsCap) {
  ManualClock clock;
  RatePacer pacer(clock);
  constexpr int64_t kFast = 4 << 20, kSlow = 512 << 10;
  const int64_t piece = RatePacer::PieceSize(kSlow);
  EXPECT_LE(piece * RatePacer::kBurstParts, kSlow);

  struct Arrival {
    SteadyTime at;
    int64_t bytes;
    int64_t cap;
  };
  std::vector<Arrival> arrivals;
  // Reads for "length" under "cap"; the network brings a piece in a
  // millisecond when the pacer does not wait.
  auto read_for = [&](Duration length, int64_t cap) {
    const SteadyTime end = clock.Steady() + length;
    while (clock.Steady() < end) {
      arrivals.push_back({clock.Steady(), piece, cap});
      const Duration wait = pacer.Debit(piece, cap);
      clock.Advance(std::max(wait, Duration(1)));
    }
  };
  read_for(std::chrono::seconds(3), kFast);
  clock.Advance(std::chrono::seconds(13));  // a hold, or a stalled server
  read_for(std::chrono::seconds(3), kFast);
  read_for(std::chrono::seconds(3), kSlow);  // a slot boundary
  read_for(std::chrono::seconds(2), 0);      // off: no pacing
  read_for(std::chrono::seconds(3), kSlow);

  for (size_t i = 0; i < arrivals.size(); ++i) {
    if (arrivals[i].cap == 0) continue;
    int64_t sum = 0;
    int64_t cap = arrivals[i].cap;
    for (size_t j = i; j < arrivals.size() && arrivals[j].at < arrivals[i].at + std::chrono::seconds(1); ++j) {
      if (arrivals[j].cap == 0) break;
      sum += arrivals[j].bytes;
      cap = std::max(cap, arrivals[j].cap);
    }
    ASSERT_LE(sum, cap + cap / 20) << "the second from piece " << i;
  }
  // The last three seconds at the slow cap: within 5 % of it.
  int64_t slow_bytes = 0;
  const SteadyTime from = clock.Steady() - std::chrono::seconds(3);
  for (const Arrival& a : arrivals) {
    if (a.at >= from) slow_bytes += a.bytes;
  }
  EXPECT_GE(slow_bytes, 3 * kSlow * 95 / 100);
  EXPECT_LE(slow_bytes, 3 * kSlow * 105 / 100);
}

TEST(RatePacerTest, PiecesFitTheLowestCap) {
  EXPECT_EQ(RatePacer::PieceSize(0), 16384);
  EXPECT_EQ(RatePacer::PieceSize(int64_t{100} << 20), 16384);
  EXPECT_EQ(RatePacer::PieceSize(512 << 10), (512 << 10) / 40);
  EXPECT_EQ(RatePacer::PieceSize(4096), 1024) << "libcurl's least";
}

}  // namespace
}  // namespace robotsync
