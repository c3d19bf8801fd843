/*
 * Drives the store's sweep with a fixed clock over table-driven entry cases, checking which keys
 * and how many bytes remain, then runs ReleaseThreadProc both inline and on its own thread. All
 * tests share the global g_settings and g_cache, which SetUp resets to a ten-second period and a
 * freshly initialised store. The thread tests Make g_releaseStop before ReleaseThreadProc runs and
 * Close it once the call returns or the thread is joined.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "cache/release_thread.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::Key;

// A fixed now in FILETIME ticks of 100 ns; the limit is the period in those ticks, 10 s ×
// 10,000,000 = 100,000,000.
constexpr std::uint64_t kNow = 133000000000000000ull;
constexpr std::uint32_t kPeriodSeconds = 10;
constexpr std::uint64_t kLimit = std::uint64_t{kPeriodSeconds} * 10000000ull;

FILETIME FixedNow() {
  return NPlatform::ToFileTime(kNow);
}

// One entry to store: its two times in ticks, whether the test holds it through the sweep, and
// whether the sweep must leave it.
struct SEntryCase {
  std::string key;
  std::uint64_t created;
  std::uint64_t lastAccess;
  bool inUse;
  bool kept;
};

// A named case; base picks whether age counts from creation or from the last access.
struct SSweepCase {
  const char* name;
  EBaseTime base;
  std::vector<SEntryCase> entries;
};

void PrintTo(const SSweepCase& tested, std::ostream* out) {
  *out << tested.name;
}

class SweepTest : public ::testing::TestWithParam<SSweepCase> {
 protected:
  void SetUp() override {
    g_settings = kDefaultSettings;
    g_settings.releaseTime = kPeriodSeconds;
    g_cache.Init();
  }
  void TearDown() override {
    g_cache.Init();
    g_cache.Delete();
  }

  // Stores a one-byte entry whose size field is set to 100, so each kept entry adds 100 to
  // BytesInUse; release runs only once Insert reported INSERT_ADDED.
  static void Store(const std::string& key, std::uint64_t created, std::uint64_t lastAccess,
                    std::uint32_t size = 100) {
    CacheEntryPtr entry =
        MakeCacheEntry(Key(key), reinterpret_cast<const BYTE*>("x"), 1, FILETIME{});
    entry->created = NPlatform::ToFileTime(created);
    entry->lastAccess.store(lastAccess);
    entry->size = size;
    ASSERT_EQ(g_cache.Insert(entry.get()), INSERT_ADDED);
    entry.release();
  }

  // Keys in the order ForEach visits them; whole vectors are compared, so expected keys must be
  // listed in that order.
  static std::vector<CacheKey> Keys() {
    std::vector<CacheKey> keys;
    g_cache.ForEach([&](const CacheKey& key, const CCacheEntry&) { keys.push_back(key); });
    return keys;
  }
};

TEST_P(SweepTest, RemovesExactlyTheExpiredIdleEntries) {
  const SSweepCase& tested = GetParam();
  g_settings.baseTime = tested.base;
  std::vector<CCacheEntry*> held;
  std::vector<CacheKey> expectedKeys;
  std::uint64_t expectedBytes = 0;
  for (const SEntryCase& wanted : tested.entries) {
    Store(wanted.key, wanted.created, wanted.lastAccess);
    if (wanted.inUse) {
      // An acquired entry stays in use until it is released after the checks, and that is what
      // makes the sweep keep it.
      CCacheEntry* entry = g_cache.Acquire(Key(wanted.key));
      entry->lastAccess.store(wanted.lastAccess);  // undo the lookup's stamp
      held.push_back(entry);
    }
    if (wanted.kept) {
      expectedKeys.push_back(Key(wanted.key));
      expectedBytes += 100;
    }
  }

  // Every age is measured from kNow through FixedNow.
  g_cache.Sweep(&FixedNow);

  EXPECT_EQ(Keys(), expectedKeys);
  EXPECT_EQ(g_cache.BytesInUse(), expectedBytes);
  for (CCacheEntry* entry : held) {
    CImageCache::Release(entry);
  }
}

// kFresh is 5 ticks old; kAtLimit is exactly 100,000,000 ticks old and kept, kPastLimit one tick
// older and removed; kAncient is beyond any limit.
constexpr std::uint64_t kFresh = kNow - 5;
constexpr std::uint64_t kAtLimit = kNow - kLimit;
constexpr std::uint64_t kPastLimit = kNow - kLimit - 1;
constexpr std::uint64_t kAncient = 1;

INSTANTIATE_TEST_SUITE_P(
    Store, SweepTest,
    ::testing::Values(
        SSweepCase{"EmptyStore", EBaseTime::LastAccess, {}},
        SSweepCase{
            "AgeEqualToTheLimitIsKeptOneTickMoreIsNot",
            EBaseTime::LastAccess,
            {{"a", kAncient, kAtLimit, false, true}, {"b", kAncient, kPastLimit, false, false}}},
        SSweepCase{"BaseTimeInTheFutureCountsAsExpired",
                   EBaseTime::LastAccess,
                   {{"a", kNow, kNow + 1, false, false}, {"b", kNow, kNow, false, true}}},
        SSweepCase{
            "EntryInUseIsKeptHoweverOld",
            EBaseTime::LastAccess,
            {{"a", kAncient, kAncient, true, true}, {"b", kAncient, kAncient, false, false}}},
        SSweepCase{"NeighboursAllGoInOnePass",
                   EBaseTime::LastAccess,
                   {{"a", kFresh, kFresh, false, true},
                    {"b", kAncient, kAncient, false, false},
                    {"c", kAncient, kPastLimit, false, false},
                    {"d", kAncient, kAncient, false, false},
                    {"e", kFresh, kFresh, false, true},
                    {"f", kAncient, kAncient, false, false}}},
        SSweepCase{"LastAccessBaseIgnoresCreation",
                   EBaseTime::LastAccess,
                   {{"a", kAncient, kFresh, false, true}, {"b", kFresh, kAncient, false, false}}},
        SSweepCase{"CreationBaseIgnoresLookups",
                   EBaseTime::Creation,
                   {{"a", kAncient, kFresh, false, false}, {"b", kFresh, kAncient, false, true}}}),
    [](const ::testing::TestParamInfo<SSweepCase>& tested) {
      return std::string(tested.param.name);
    });

class ReleaseThreadTest : public SweepTest {};

// The entry is past any limit, so finding it afterwards shows that a zero period returns before
// any sweep.
TEST_F(ReleaseThreadTest, ZeroPeriodReturnsAtOnceWithoutSweeping) {
  g_settings.releaseTime = 0;
  Store("a", kAncient, kAncient);
  ASSERT_TRUE(g_releaseStop.Make());
  EXPECT_EQ(ReleaseThreadProc(nullptr), 0u);
  EXPECT_EQ(Keys().size(), 1u);
  g_releaseStop.Close();
}

// A raised signal ends the first wait at once, and the loop returns before reaching Sweep.
TEST_F(ReleaseThreadTest, StopRaisedBeforeTheFirstWaitEndsWithoutSweeping) {
  Store("a", kAncient, kAncient);
  ASSERT_TRUE(g_releaseStop.Make());
  g_releaseStop.Raise();
  EXPECT_EQ(ReleaseThreadProc(nullptr), 0u);
  EXPECT_EQ(Keys().size(), 1u);
  g_releaseStop.Close();
}

// The longest period the settings allow: the stop signal still ends the wait
// at once. A wrapped or infinite wait would hang here (ctest's timeout).
TEST_F(ReleaseThreadTest, StopEndsTheLongestWait) {
  // In milliseconds this period is 4,294,967,295 × 1000 = 4,294,967,295,000, which needs the
  // 64-bit product in ReleaseThreadProc.
  g_settings.releaseTime = 0xFFFFFFFFu;
  ASSERT_TRUE(g_releaseStop.Make());
  NPlatform::CThread thread;
  ASSERT_TRUE(thread.Start(&ReleaseThreadProc));
  // Gives the thread time to enter its wait, so the raise ends a wait in progress rather than one
  // not yet begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_releaseStop.Raise();
  thread.Join();
  g_releaseStop.Close();
}

// With a one-second period the ancient entry should go soon; polling every 50 ms for at most 10 s
// makes a failure end rather than hang.
TEST_F(ReleaseThreadTest, ExpiredEntryGoesWithinAFewPeriods) {
  g_settings.releaseTime = 1;
  Store("old", kAncient, kAncient);
  ASSERT_TRUE(g_releaseStop.Make());
  NPlatform::CThread thread;
  ASSERT_TRUE(thread.Start(&ReleaseThreadProc));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Keys().empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Keys().empty());
  g_releaseStop.Raise();
  thread.Join();
  g_releaseStop.Close();
}

}  // namespace
}  // namespace NQuarvo
