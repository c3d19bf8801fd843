// MemoryFull EvictLeastValuable: which idle entry goes first, by the
// conversion time it saves per byte, and what it leaves alone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::Key;

// The steps a case can take: an insert, a lookup released at once, a lookup kept, and the release
// of a kept one.
enum class EOp { kInsert, kHit, kHold, kRelease };

// One step; size, cost and expected (the Insert result) matter only for kInsert, and the other
// builders leave them at zero.
struct SStep {
  EOp op;
  std::string key;
  std::uint32_t size = 0;
  std::uint64_t cost = 0;
  std::int32_t expected = 0;
};

SStep Add(const std::string& key, std::uint32_t size, std::uint64_t cost, std::int32_t expected) {
  return {EOp::kInsert, key, size, cost, expected};
}
// A host's lookup that is answered, then given back.
SStep Hit(const std::string& key) {
  return {EOp::kHit, key};
}
SStep Hold(const std::string& key) {
  return {EOp::kHold, key};
}
SStep Drop(const std::string& key) {
  return {EOp::kRelease, key};
}

// keysAfter lists the final keys in ForEach order; evicted is the store's eviction count at the
// end.
struct SValueCase {
  const char* name;
  std::vector<SStep> steps;
  std::vector<std::string> keysAfter;
  std::uint64_t evicted;
};

void PrintTo(const SValueCase& tested, std::ostream* out) {
  *out << tested.name;
}

class ValueEvictionTest : public ::testing::TestWithParam<SValueCase> {
 protected:
  // A 100-byte budget with value-based eviction; two 40-byte entries plus a 30-byte one make 110,
  // which forces at least one out.
  void SetUp() override {
    g_settings = kDefaultSettings;
    g_settings.memoryMax = 100;
    g_settings.memoryFull = EMemoryFull::EvictLeastValuable;
    g_cache.Init();
  }
  void TearDown() override {
    g_cache.Init();
    g_cache.Delete();
    // Restores the defaults so the changed budget and policy don't reach later tests that share
    // g_settings.
    g_settings = kDefaultSettings;
  }
};

// In AtEqualSizesTheCheaperGoesFirstWhateverItsAge the values per byte are a 1000/40 = 25, b 10/40
// = 0.25 and c 500/30 ≈ 16.7; c brings the total to 110, so b, the lowest, goes and 70 bytes
// remain.
TEST_P(ValueEvictionTest, RemovesIdleEntriesLowestValueFirst) {
  const SValueCase& scenario = GetParam();
  // Held entries per key, kept in a vector so one key can be held more than once; each is released
  // at the end.
  std::map<std::string, std::vector<CCacheEntry*>> held;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const SStep& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " key " + step.key);
    switch (step.op) {
      case EOp::kInsert: {
        CacheEntryPtr entry =
            MakeCacheEntry(Key(step.key), reinterpret_cast<const BYTE*>("x"), 1, FILETIME{});
        entry->size = step.size;
        entry->cost = step.cost;
        const std::int32_t result = g_cache.Insert(entry.get());
        // Only a positive result hands the entry to the store; otherwise the pointer still owns
        // it.
        if (result > 0) {
          entry.release();
        }
        EXPECT_EQ(result, step.expected);
        break;
      }
      case EOp::kHit: {
        // A lookup answered and released at once: the entry gains a hit but isn't left in use.
        CCacheEntry* entry = g_cache.Acquire(Key(step.key));
        ASSERT_NE(entry, nullptr);
        CImageCache::Release(entry);
        break;
      }
      case EOp::kHold:
        held[step.key].push_back(g_cache.Acquire(Key(step.key)));
        ASSERT_NE(held[step.key].back(), nullptr);
        break;
      case EOp::kRelease:
        // Gives back the most recent hold of that key, which leaves the entry open to eviction
        // again.
        ASSERT_FALSE(held[step.key].empty());
        CImageCache::Release(held[step.key].back());
        held[step.key].pop_back();
        break;
    }
    // After every step the store's running totals must equal what ForEach finds, and bytes in use
    // must stay strictly below the budget, so a store filled to exactly 100 bytes would fail.
    std::uint64_t sum = 0;
    std::uint64_t costs = 0;
    g_cache.ForEach([&](const CacheKey&, const CCacheEntry& entry) {
      sum += entry.size;
      costs += entry.cost;
    });
    const SCacheCounts counts = g_cache.Counts();
    EXPECT_EQ(counts.bytesInUse, sum);
    EXPECT_EQ(counts.storedCost, costs);
    EXPECT_LT(counts.bytesInUse, g_settings.memoryMax);
  }
  std::vector<CacheKey> keys;
  g_cache.ForEach([&](const CacheKey& key, const CCacheEntry&) { keys.push_back(key); });
  std::vector<CacheKey> expectedKeys;
  for (const std::string& key : scenario.keysAfter) {
    expectedKeys.push_back(Key(key));
  }
  // Compared in order, so keysAfter shows both which entries survive and the order ForEach visits
  // them.
  EXPECT_EQ(keys, expectedKeys);
  EXPECT_EQ(g_cache.Counts().evicted, scenario.evicted);
  for (auto& [key, entries] : held) {
    for (CCacheEntry* entry : entries) {
      // A held entry must still have its one data byte 'x', however many others were evicted
      // around it.
      EXPECT_EQ(entry->Data()[0], 'x');
      CImageCache::Release(entry);
    }
  }
}

// Budget 100 bytes throughout; an entry's own value is cost * (1 + hits) /
// size, plus the value of the last entry evicted.
INSTANTIATE_TEST_SUITE_P(
    Store, ValueEvictionTest,
    ::testing::Values(
        // b is the newer, but saves a hundredth of a's time.
        SValueCase{"AtEqualSizesTheCheaperGoesFirstWhateverItsAge",
                   {Add("a", 40, 1000, INSERT_ADDED), Add("b", 40, 10, INSERT_ADDED),
                    Add("c", 30, 500, INSERT_ADDED)},
                   {"a", "c"},
                   1},
        SValueCase{"AtEqualCostsTheLargerGoesFirst",
                   {Add("a", 20, 100, INSERT_ADDED), Add("b", 50, 100, INSERT_ADDED),
                    Add("c", 40, 100, INSERT_ADDED)},
                   {"a", "c"},
                   1},
        // Equal in all but the hits; without them a, placed first, would go.
        SValueCase{"HitsRaiseTheValue",
                   {Add("a", 40, 100, INSERT_ADDED), Add("b", 40, 100, INSERT_ADDED), Hit("a"),
                    Add("c", 30, 100, INSERT_ADDED)},
                   {"a", "c"},
                   1},
        SValueCase{"WithoutHitsTheFirstPlacedGoesAtEqualValues",
                   {Add("a", 40, 100, INSERT_ADDED), Add("b", 40, 100, INSERT_ADDED),
                    Add("c", 30, 100, INSERT_ADDED)},
                   {"b", "c"},
                   1},
        // a saves the most per byte but is never asked for: each eviction
        // raises the floor that newer entries start from, until a is the
        // lowest and goes (values: a 25; b 2.5; c 2.5 + 10; d 12.5 + 10;
        // e 22.5 + 10).
        SValueCase{"TheFloorAgesOutEntriesNobodyAsksFor",
                   {Add("a", 40, 1000, INSERT_ADDED), Add("b", 40, 100, INSERT_ADDED),
                    Add("c", 40, 400, INSERT_ADDED), Add("d", 40, 400, INSERT_ADDED),
                    Add("e", 40, 400, INSERT_ADDED), Add("f", 40, 400, INSERT_ADDED)},
                   {"e", "f"},
                   4},
        // a asked for keeps its place against the same newcomers.
        SValueCase{"HitsKeepAnEntryAgainstTheFloor",
                   {Add("a", 40, 1000, INSERT_ADDED), Add("b", 40, 100, INSERT_ADDED),
                    Add("c", 40, 400, INSERT_ADDED), Hit("a"), Add("d", 40, 400, INSERT_ADDED),
                    Add("e", 40, 400, INSERT_ADDED), Add("f", 40, 400, INSERT_ADDED)},
                   {"a", "f"},
                   4},
        SValueCase{"InUseIsNeverRemoved",
                   {Add("a", 40, 1, INSERT_ADDED), Add("b", 40, 1000, INSERT_ADDED), Hold("a"),
                    Add("c", 30, 1000, INSERT_ADDED)},
                   {"a", "c"},
                   1},
        SValueCase{"StillFullWhenTheRestIsInUse",
                   {Add("a", 10, 1000, INSERT_ADDED), Add("b", 80, 1, INSERT_ADDED), Hold("b"),
                    Add("c", 30, 1000, INSERT_FULL)},
                   {"a", "b"},
                   0},
        // c would have to push out entries worth more than itself.
        SValueCase{"WorthLessThanWhatItWouldPushOutIsNotStored",
                   {Add("a", 40, 1000, INSERT_ADDED), Add("b", 40, 1000, INSERT_ADDED),
                    Add("c", 30, 1, INSERT_FULL)},
                   {"a", "b"},
                   0},
        SValueCase{"AReplacementEvictsOthers",
                   {Add("a", 50, 100, INSERT_ADDED), Add("b", 40, 10, INSERT_ADDED),
                    Add("a", 70, 100, INSERT_REPLACED)},
                   {"a"},
                   1},
        SValueCase{"ReleasedEntriesGoAgain",
                   {Add("a", 40, 1, INSERT_ADDED), Add("b", 40, 1000, INSERT_ADDED), Hold("a"),
                    Drop("a"), Add("c", 30, 1000, INSERT_ADDED)},
                   {"b", "c"},
                   1}),
    [](const ::testing::TestParamInfo<SValueCase>& tested) { return tested.param.name; });

// Only the host's answered lookups count as hits of an entry: the answer
// Output gives right after storing saves no conversion.
TEST_F(ValueEvictionTest, OnlyHostLookupsCountAsHits) {
  // One entry costing 70; lookups marked kAfterStore are tried first, then host lookups, each with
  // the entry's own time or a different one.
  CacheEntryPtr entry = MakeCacheEntry(Key("a"), reinterpret_cast<const BYTE*>("x"), 1, FILETIME{});
  entry->cost = 70;
  ASSERT_EQ(g_cache.Insert(entry.get()), INSERT_ADDED);
  CCacheEntry* stored = entry.release();
  const FILETIME made{};
  // made matches the FILETIME{} the entry was built with; other does not.
  const FILETIME other = NPlatform::ToFileTime(5);
  // Of the kAfterStore lookups only the matching one adds to the store's hit total; none adds an
  // entry hit, a miss or saved time.
  CImageCache::Release(g_cache.Acquire(Key("a"), &made, ELookup::kAfterStore));
  EXPECT_EQ(g_cache.Acquire(Key("b"), &made, ELookup::kAfterStore), nullptr);
  CImageCache::Release(g_cache.Acquire(Key("a"), &other, ELookup::kAfterStore));
  EXPECT_EQ(stored->hits.load(), 0u);
  SCacheCounts counts = g_cache.Counts();
  EXPECT_EQ(counts.hits, 1u);
  EXPECT_EQ(counts.misses, 0u);
  EXPECT_EQ(counts.timeSaved, 0u);

  // Host lookups: each matching one adds an entry hit and the entry's cost to the time saved; the
  // non-matching one counts as a miss.
  CImageCache::Release(g_cache.Acquire(Key("a"), &made));
  CImageCache::Release(g_cache.Acquire(Key("a"), &made));
  CImageCache::Release(g_cache.Acquire(Key("a"), &other));
  EXPECT_EQ(stored->hits.load(), 2u);
  counts = g_cache.Counts();
  EXPECT_EQ(counts.hits, 3u);
  EXPECT_EQ(counts.misses, 1u);
  // Two matching host lookups at cost 70 give 2 × 70 = 140, and the hit total is 1 + 2 = 3.
  EXPECT_EQ(counts.timeSaved, 140u);
  // Lookups leave the stored cost unchanged.
  EXPECT_EQ(counts.storedCost, 70u);
}

}  // namespace
}  // namespace NQuarvo
