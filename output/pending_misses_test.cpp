/*
 * Checks that the module-wide table keeps a key's first miss, forgets it on the first measure,
 * falls back to cost 1 for what it can't time, and keeps keys apart. g_pendingMisses is shared by
 * every test, so each starts and ends with it cleared.
 */
#include "output/pending_misses.h"

#include <gtest/gtest.h>

#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::Key;

constexpr std::uint64_t kStart = 130000000000000000ull;  // a FILETIME count in 2012

class PendingMissesTest : public ::testing::Test {
 protected:
  void SetUp() override { g_pendingMisses.Clear(); }
  void TearDown() override { g_pendingMisses.Clear(); }
};

TEST_F(PendingMissesTest, TheFirstMissCountsAndATakeForgetsIt) {
  g_pendingMisses.Record(Key("k"), kStart);
  // A host asking again before it hands the image over.
  g_pendingMisses.Record(Key("k"), kStart + 500);
  // The second Record at +500 was ignored, so the cost runs from kStart: 2000.
  EXPECT_EQ(MeasureConversionCost(Key("k"), kStart + 2000).cost, 2000u);
  const SConversionCost again = MeasureConversionCost(Key("k"), kStart + 3000);
  // The first measure took the miss, so this one finds none.
  EXPECT_EQ(again.cost, 1u);
  EXPECT_FALSE(again.measured);
}

TEST_F(PendingMissesTest, WhatCannotBeMeasuredCostsOne) {
  struct SCase {
    const char* name;
    std::uint64_t missAt;  // 0: no miss recorded
    std::uint64_t outputAt;
    std::uint64_t cost;
    bool measured;
  };
  // The clock-back case is unmeasured because Young rejects a miss after now; exactly the lifetime
  // still counts, and one tick more does not.
  const SCase cases[] = {
      {"no miss", 0, kStart, 1, false},
      {"the clock did not move", kStart, kStart, 1, true},
      {"the clock went back", kStart, kStart - 10, 1, false},
      {"within the lifetime", kStart, kStart + kPendingMissLifetime, kPendingMissLifetime, true},
      {"older than the lifetime", kStart, kStart + kPendingMissLifetime + 1, 1, false},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    // Cleared each round so that one case's miss can't serve the next.
    g_pendingMisses.Clear();
    if (tested.missAt != 0) {
      g_pendingMisses.Record(Key("k"), tested.missAt);
    }
    const SConversionCost measured = MeasureConversionCost(Key("k"), tested.outputAt);
    EXPECT_EQ(measured.cost, tested.cost);
    EXPECT_EQ(measured.measured, tested.measured);
  }
}

TEST_F(PendingMissesTest, AnAbandonedMissIsReplacedOnceOld) {
  g_pendingMisses.Record(Key("k"), kStart);
  const std::uint64_t later = kStart + kPendingMissLifetime + 10;
  g_pendingMisses.Record(Key("k"), later);
  // The first miss had aged out, so the second Record replaced it and the cost runs from later:
  // 40.
  EXPECT_EQ(MeasureConversionCost(Key("k"), later + 40).cost, 40u);
}

TEST_F(PendingMissesTest, KeysAreKeptApartAndTheEmptyKeyIsNotRecorded) {
  g_pendingMisses.Record(Key("a"), kStart);
  g_pendingMisses.Record(Key("b"), kStart + 100);
  // Record ignores the empty key, and Take returns 0 for it, so its cost is the fallback 1.
  g_pendingMisses.Record(Key(""), kStart);
  EXPECT_EQ(MeasureConversionCost(Key("b"), kStart + 150).cost, 50u);
  EXPECT_EQ(MeasureConversionCost(Key("a"), kStart + 150).cost, 150u);
  EXPECT_EQ(MeasureConversionCost(Key(""), kStart + 150).cost, 1u);
}

}  // namespace
}  // namespace NQuarvo
