/*
 * Exercises g_cache, the module-wide image store, through its public calls alone. Each fixture
 * test starts from an emptied store under default settings and empties it again at the end, since
 * the store and g_settings are globals that every test shares. Table-driven cases run a list of
 * inserts, holds and releases. After each step they check the result, bytesInUse, and that
 * bytesInUse equals the summed sizes ForEach reports; at the end they compare the keys left, in
 * key order. Other tests cover busy keys, cost inheritance, lookup counting, key order, and
 * eight-thread runs whose invariants are checked once every thread has joined.
 */
#include "cache/image_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_settings.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::Key;
using NTesting::Units;

// An entry whose size field states size bytes while holding a single byte:
// the store only counts sizes, so budgets of any width are testable without
// allocating them.
CCacheEntry* EntryOfSize(CacheKeyView key, std::uint32_t size) {
  // The entry's data is the single byte 'x', which holders read back to see that an entry was not
  // freed while it was held.
  CacheEntryPtr entry = MakeCacheEntry(key, reinterpret_cast<const BYTE*>("x"), 1, FILETIME{});
  entry->size = size;
  // Hands ownership to the caller, who passes the entry to Insert and must free it on a negative
  // result.
  return entry.release();
}

// Eight threads insert entries of random sizes under keyCount keys, and
// look them up, at random; every entry found is read before it is released.
void InsertAndLookUpFromEightThreads(unsigned keyCount) {
  constexpr int kThreads = 8;
  constexpr int kOperations = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, keyCount] {
      // Each thread seeds its own generator with t + 1, so its keys, sizes and choices repeat from
      // run to run; only the interleaving between threads varies.
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      for (int i = 0; i < kOperations; ++i) {
        // Keys run from "k0" to "k" + (keyCount - 1). With so few keys, inserts often meet a key
        // another thread holds, so INSERT_BUSY and replacement run alongside lookups.
        const CacheKey key = Key("k" + std::to_string(random() % keyCount));
        if (random() % 2 == 0) {
          // Sizes run from 0 to 999 against the 5000-byte budgets the concurrent tests set, so
          // only a few entries fit at once and INSERT_FULL or eviction comes up often.
          CCacheEntry* entry = EntryOfSize(key, static_cast<std::uint32_t>(random() % 1000));
          // A negative result leaves the entry with the caller, so it is freed here; a positive
          // one gives it to the store.
          if (g_cache.Insert(entry) < 0) {
            FreeCacheEntry(entry);
          }
        } else if (CCacheEntry* entry = g_cache.Acquire(key)) {
          // Reading the byte while the entry is held checks that no concurrent replacement,
          // eviction or free touched an entry in use.
          EXPECT_EQ(entry->Data()[0], 'x');
          // Exactly one Release follows each non-null Acquire; a missed one would leave useCount
          // raised and the key busy for good.
          CImageCache::Release(entry);
        }
      }
    });
  }
  // All threads are joined before returning, so the caller's checks run on a quiet store.
  for (std::thread& thread : threads) {
    thread.join();
  }
}

class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change memoryMax and memoryFull on the global g_settings, so every test starts again
    // from the defaults.
    g_settings = kDefaultSettings;
    // Init empties the store, zeroes every count and restores the default test hooks, so no test
    // sees another's entries or counts.
    g_cache.Init();
  }
  void TearDown() override {
    g_cache.Init();  // frees what the test stored
    // Delete destroys the lock but leaves the entries, which is why the Init above runs first.
    g_cache.Delete();
  }

  // Inserts and frees a refused entry, as every caller must. lastAccess,
  // when given, replaces the entry's own stamp.
  std::int32_t Insert(const std::string& key, std::uint32_t size, std::uint64_t lastAccess = 0) {
    CCacheEntry* entry = EntryOfSize(Key(key), size);
    // Zero means the entry keeps the stamp it was made with, so a stamp of 0 cannot be forced
    // through here.
    if (lastAccess != 0) {
      // The stamp is written before Insert, so the entry takes its place in the recency order by
      // this time.
      entry->lastAccess.store(lastAccess);
    }
    const std::int32_t result = g_cache.Insert(entry);
    if (result < 0) {
      FreeCacheEntry(entry);
    }
    return result;
  }

  // ForEach visits in key order, so the keys come out sorted by the store's own comparison.
  std::vector<CacheKey> Keys() {
    std::vector<CacheKey> keys;
    g_cache.ForEach([&](const CacheKey& key, const CCacheEntry&) { keys.push_back(key); });
    return keys;
  }

  // Compared with BytesInUse: a mismatch means the counter drifted from what the index holds.
  std::uint64_t SumOfSizes() {
    std::uint64_t sum = 0;
    g_cache.ForEach([&](const CacheKey&, const CCacheEntry& entry) { sum += entry.size; });
    return sum;
  }
};

// One insert of a case, with the result it must give and the bytesInUse it must leave.
struct SInsertStep {
  std::string key;
  std::uint32_t size;
  std::int32_t expected;
  std::uint64_t bytesAfter;
};

struct SBudgetCase {
  const char* name;
  std::uint64_t memoryMax;
  std::vector<SInsertStep> steps;
  std::vector<std::string> keysAfter;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SBudgetCase& tested, std::ostream* out) {
  *out << tested.name;
}

class BudgetTest : public ImageCacheTest, public ::testing::WithParamInterface<SBudgetCase> {};

TEST_P(BudgetTest, StepsGiveResultsAndCounts) {
  const SBudgetCase& scenario = GetParam();
  // Set after SetUp's reset, so every Insert of the case is judged against this budget.
  g_settings.memoryMax = scenario.memoryMax;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const SInsertStep& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " key " + step.key);
    EXPECT_EQ(Insert(step.key, step.size), step.expected);
    EXPECT_EQ(g_cache.BytesInUse(), step.bytesAfter);
    // Catches a counter that no longer matches the stored entries.
    EXPECT_EQ(g_cache.BytesInUse(), SumOfSizes());
  }
  std::vector<CacheKey> expectedKeys;
  for (const std::string& key : scenario.keysAfter) {
    expectedKeys.push_back(Key(key));
  }
  EXPECT_EQ(Keys(), expectedKeys);
}

// 32,000,000 bytes, the budget most cases fill to within one byte.
constexpr std::uint64_t k32M = 32000000;

// Worked cases: 20,000,000 + 12,000,000 = 32,000,000 is not below the budget, so the insert gives
// FULL, while 11,999,999 leaves 31,999,999. Replacing k (10,000,000) with 12,000,000 first removes
// the idle old entry, bringing bytesInUse to 20,000,000; 20,000,000 + 12,000,000 again equals the
// budget, so REPLACED_FULL leaves k empty. Above 32 bits, 4,294,967,295 + 705,032,705 is exactly
// 5,000,000,000 and is refused.
INSTANTIATE_TEST_SUITE_P(Store, BudgetTest,
                         ::testing::Values(
                             // The budget is strict: at most memoryMax - 1 bytes are stored.
                             SBudgetCase{"FillToOneBelowThenZeroBytes",
                                         k32M,
                                         {{"a", 31999999, INSERT_ADDED, 31999999},
                                          {"b", 1, INSERT_FULL, 31999999},
                                          {"c", 0, INSERT_ADDED, 31999999}},
                                         {"a", "c"}},
                             SBudgetCase{"ExactRemainderRefusedOneLessStored",
                                         k32M,
                                         {{"a", 20000000, INSERT_ADDED, 20000000},
                                          {"b", 12000000, INSERT_FULL, 20000000},
                                          {"b", 11999999, INSERT_ADDED, 31999999}},
                                         {"a", "b"}},
                             SBudgetCase{"ZeroBudgetRefusesEvenEmptyImages",
                                         0,
                                         {{"a", 0, INSERT_FULL, 0}, {"b", 1, INSERT_FULL, 0}},
                                         {}},
                             // The old entry's bytes count as free for its replacement.
                             SBudgetCase{"ReplaceBySameOrSmallerAlwaysFits",
                                         k32M,
                                         {{"a", 31999999, INSERT_ADDED, 31999999},
                                          {"a", 31999999, INSERT_REPLACED, 31999999},
                                          {"a", 5, INSERT_REPLACED, 5}},
                                         {"a"}},
                             SBudgetCase{"LargerReplacementThatDoesNotFitLeavesKeyEmpty",
                                         k32M,
                                         {{"big", 20000000, INSERT_ADDED, 20000000},
                                          {"k", 10000000, INSERT_ADDED, 30000000},
                                          {"k", 12000000, INSERT_REPLACED_FULL, 20000000},
                                          {"k", 1, INSERT_ADDED, 20000001}},
                                         {"big", "k"}},
                             // Budgets beyond 32 bits are held exactly.
                             SBudgetCase{"BudgetAboveFourGigabytes",
                                         5000000000ull,
                                         {{"a", 4294967295ull, INSERT_ADDED, 4294967295ull},
                                          {"b", 705032705ull, INSERT_FULL, 4294967295ull},
                                          {"b", 705032704ull, INSERT_ADDED, 4999999999ull}},
                                         {"a", "b"}}),
                         [](const ::testing::TestParamInfo<SBudgetCase>& tested) {
                           // Case names become the test names, so each must be unique and usable
                           // as an identifier.
                           return tested.param.name;
                         });

TEST_F(ImageCacheTest, BusyKeyChangesNothing) {
  ASSERT_EQ(Insert("k", 100), INSERT_ADDED);
  CCacheEntry* held = g_cache.Acquire(Key("k"));
  ASSERT_NE(held, nullptr);
  // Kept so the later check can confirm that lookups only move lastAccess forward.
  const std::uint64_t stamped = held->lastAccess.load();

  // The fixture's Insert frees the refused 50-byte entry; the held entry keeps its size.
  EXPECT_EQ(Insert("k", 50), INSERT_BUSY);

  // The same pointer comes back, because the busy insert left the stored entry in place; useCount
  // is now 2, so two Releases follow.
  EXPECT_EQ(g_cache.Acquire(Key("k")), held);
  CImageCache::Release(held);
  EXPECT_EQ(held->size, 100u);
  EXPECT_GE(held->lastAccess.load(), stamped);
  // Still 100, because the refused 50 bytes were never counted.
  EXPECT_EQ(g_cache.BytesInUse(), 100u);
  CImageCache::Release(held);
  // With useCount back at 0 the entry is idle, and the same insert now replaces it.
  EXPECT_EQ(Insert("k", 50), INSERT_REPLACED);
}

// A second conversion of a key that reaches the store with no lookup to time
// it replaces the first one's image: what the first one measured is the
// better estimate, as long as both images come from the same source.
TEST_F(ImageCacheTest, AFallbackCostGivesWayToTheReplacedImagesCost) {
  struct SCase {
    const char* name;
    std::uint64_t secondSourceTime;
    ECostSource secondSource;
    std::uint64_t secondCost;
    std::uint64_t expectedCost;
  };
  // The first entry has source time 7 and cost 500. A fallback replacement from time 7 takes over
  // the 500; one from time 8 keeps its own 1; a measured 40 stands regardless.
  const SCase cases[] = {
      {"fallback, same source", 7, ECostSource::kFallback, 1, 500},
      {"fallback, newer source", 8, ECostSource::kFallback, 1, 1},
      {"measured, same source", 7, ECostSource::kMeasured, 40, 40},
  };
  // Each memoryFull mode is run, since with eviction on, an entry is also placed in an eviction
  // order as it comes in, and the inherited cost must come out the same.
  for (const EMemoryFull memoryFull :
       {EMemoryFull::Refuse, EMemoryFull::EvictLeastRecent, EMemoryFull::EvictLeastValuable}) {
    for (const SCase& tested : cases) {
      SCOPED_TRACE(std::string(tested.name) + ", MemoryFull " +
                   std::to_string(static_cast<int>(memoryFull)));
      // The store restarts for each case, so storedCost holds only the cost of the one entry left.
      g_cache.Init();
      g_settings.memoryFull = memoryFull;
      CCacheEntry* first = EntryOfSize(Key("k"), 10);
      first->sourceTime = NPlatform::ToFileTime(7);
      first->cost = 500;
      ASSERT_EQ(g_cache.Insert(first), INSERT_ADDED);
      CCacheEntry* second = EntryOfSize(Key("k"), 10);
      second->sourceTime = NPlatform::ToFileTime(tested.secondSourceTime);
      second->cost = tested.secondCost;
      // The first entry is idle, so it is replaced rather than reported busy.
      ASSERT_EQ(g_cache.Insert(second, tested.secondSource), INSERT_REPLACED);

      CCacheEntry* stored = g_cache.Acquire(Key("k"));
      ASSERT_EQ(stored, second);
      EXPECT_EQ(stored->cost, tested.expectedCost);
      CImageCache::Release(stored);
      // The replaced entry's cost leaves storedCost and the new one's enters, so the sum equals
      // the stored entry's cost.
      EXPECT_EQ(g_cache.Counts().storedCost, tested.expectedCost);
    }
  }
}

TEST_F(ImageCacheTest, AcquireCountsReadersAndStampsEachLookup) {
  // An absent key returns null and changes no byte count.
  EXPECT_EQ(g_cache.Acquire(Key("absent")), nullptr);
  EXPECT_EQ(g_cache.BytesInUse(), 0u);

  ASSERT_EQ(Insert("k", 10), INSERT_ADDED);
  CCacheEntry* first = g_cache.Acquire(Key("k"));
  ASSERT_NE(first, nullptr);
  // Zeroed so the second Acquire's stamp shows as nonzero.
  first->lastAccess.store(0);  // so that the second stamp shows
  CCacheEntry* second = g_cache.Acquire(Key("k"));
  ASSERT_EQ(second, first);
  // Each Acquire raised the same entry's useCount; lookups share the entry rather than copy it.
  EXPECT_EQ(first->useCount.load(), 2);
  EXPECT_GT(first->lastAccess.load(), 0u);
  // The stamp is taken at lookup time, so it is no earlier than the entry's creation.
  EXPECT_GE(first->lastAccess.load(), NPlatform::ToUInt64(first->created));

  CImageCache::Release(first);
  CImageCache::Release(second);
  // Two Releases for two Acquires bring useCount to 0, which lets the next insert replace the
  // entry.
  EXPECT_EQ(first->useCount.load(), 0);
  EXPECT_EQ(Insert("k", 10), INSERT_REPLACED);
}

TEST_F(ImageCacheTest, KeysCompareAsUnsignedUnitsWithoutCaseFolding) {
  const std::vector<CacheKey> keys = {Units({0xE000}), Units({0x62}), Units({0x61, 0x62}),
                                      Units({0x61}),   Units({0x41}), Units({0x41, 0xFFFF})};
  for (const CacheKey& key : keys) {
    // Inserted unsorted and not freed on failure, since every insert here must succeed.
    ASSERT_EQ(g_cache.Insert(EntryOfSize(key, 1)), INSERT_ADDED);
  }
  // Ordered by unsigned unit value: 0x41 before 0x61 (no case folding), a key before any longer
  // key it prefixes, and 0xE000 last even though it would be negative as a signed 16-bit value.
  const std::vector<CacheKey> expected = {Units({0x41}), Units({0x41, 0xFFFF}),
                                          Units({0x61}), Units({0x61, 0x62}),
                                          Units({0x62}), Units({0xE000})};
  EXPECT_EQ(Keys(), expected);
  // 0x61,0x63 falls between stored keys and matches none of them.
  EXPECT_EQ(g_cache.Acquire(Units({0x61, 0x63})), nullptr);
}

TEST_F(ImageCacheTest, EmptyKeyIsNotFoundWhenNothingIsStoredUnderIt) {
  ASSERT_EQ(Insert("a", 1), INSERT_ADDED);
  // An empty key finds nothing, even though the store is not empty.
  EXPECT_EQ(g_cache.Acquire(CacheKey()), nullptr);
}

TEST_F(ImageCacheTest, ConcurrentOperationsKeepTheInvariants) {
  // A budget of 5000 with sizes up to 999; memoryFull stays at its default.
  g_settings.memoryMax = 5000;
  InsertAndLookUpFromEightThreads(16);
  EXPECT_EQ(g_cache.BytesInUse(), SumOfSizes());
  // The strict budget holds however the threads interleaved.
  EXPECT_LT(g_cache.BytesInUse(), g_settings.memoryMax);
  // Every holder released, so no entry is left in use.
  g_cache.ForEach(
      [](const CacheKey&, const CCacheEntry& entry) { EXPECT_EQ(entry.useCount.load(), 0); });
}

// Eviction, one step at a time: Insert a key of a size, or Acquire and hold
// it, or Release what is held under it.
enum class EOp { kInsert, kHold, kRelease };

// size and expected matter only for kInsert; holds and releases leave them at 0.
struct SEvictionStep {
  EOp op;
  std::string key;
  std::uint32_t size = 0;
  std::int32_t expected = 0;
};

// Steps run under a budget of 100; keysAfter, bytesAfter and evicted are checked once all steps
// are done.
struct SEvictionCase {
  const char* name;
  EMemoryFull memoryFull;
  std::vector<SEvictionStep> steps;
  std::vector<std::string> keysAfter;
  std::uint64_t bytesAfter;
  std::uint64_t evicted;
};

void PrintTo(const SEvictionCase& tested, std::ostream* out) {
  *out << tested.name;
}

class EvictionTest : public ImageCacheTest, public ::testing::WithParamInterface<SEvictionCase> {};

TEST_P(EvictionTest, RemovesIdleEntriesLeastRecentFirst) {
  const SEvictionCase& scenario = GetParam();
  g_settings.memoryMax = 100;
  g_settings.memoryFull = scenario.memoryFull;
  // A stack of held entries per key, so each release gives back the latest hold of that key.
  std::map<std::string, std::vector<CCacheEntry*>> held;
  // The clock moves only every few milliseconds, so each step stamps a time
  // of its own, one unit after the step before.
  const std::uint64_t start = NPlatform::ToUInt64(NPlatform::CurrentFileTime());
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const SEvictionStep& step = scenario.steps[i];
    // Adding the step's index to the start time gives each step a distinct, rising stamp.
    const std::uint64_t stamp = start + i;
    SCOPED_TRACE("step " + std::to_string(i) + " key " + step.key);
    switch (step.op) {
      case EOp::kInsert:
        EXPECT_EQ(Insert(step.key, step.size, stamp), step.expected);
        break;
      case EOp::kHold:
        held[step.key].push_back(g_cache.Acquire(Key(step.key)));
        ASSERT_NE(held[step.key].back(), nullptr);
        // Acquire stamped the clock's time; overwriting it with the step's stamp makes recency
        // follow step order.
        held[step.key].back()->lastAccess.store(stamp);
        break;
      case EOp::kRelease:
        ASSERT_FALSE(held[step.key].empty());
        CImageCache::Release(held[step.key].back());
        held[step.key].pop_back();
        break;
    }
    EXPECT_EQ(g_cache.BytesInUse(), SumOfSizes());
    // Checked after every step, so eviction can never leave the store at or above the budget.
    EXPECT_LT(g_cache.BytesInUse(), g_settings.memoryMax);
  }
  std::vector<CacheKey> expectedKeys;
  for (const std::string& key : scenario.keysAfter) {
    expectedKeys.push_back(Key(key));
  }
  EXPECT_EQ(Keys(), expectedKeys);
  EXPECT_EQ(g_cache.BytesInUse(), scenario.bytesAfter);
  // Only entries removed to make room count here; a replaced old entry does not.
  EXPECT_EQ(g_cache.Counts().evicted, scenario.evicted);
  // Whatever was held is still stored, intact.
  for (auto& [key, entries] : held) {
    for (CCacheEntry* entry : entries) {
      EXPECT_EQ(entry->Data()[0], 'x');
      CImageCache::Release(entry);
    }
  }
}

// Short names for the two modes the cases use.
constexpr EMemoryFull kEvict = EMemoryFull::EvictLeastRecent;
constexpr EMemoryFull kRefuse = EMemoryFull::Refuse;

// Step builders; Hold and Drop leave size and expected at 0.
SEvictionStep Add(const std::string& key, std::uint32_t size, std::int32_t expected) {
  return {EOp::kInsert, key, size, expected};
}
SEvictionStep Hold(const std::string& key) {
  return {EOp::kHold, key};
}
SEvictionStep Drop(const std::string& key) {
  return {EOp::kRelease, key};
}

// Trace of LookupsSetTheOrder: a, b and c (30 each) are stamped at steps 0 to 2, then b again at 3
// and a at 5, so the oldest first is c, then b, then a. Inserting d (40) needs room, since 90 + 40
// = 130. Removing c gives 100, still not below 100, so b goes too, leaving 70 with 2 evicted. In
// StillFullWhenTheRestIsInUse, removing a only reaches 110 and b is held, so nothing is removed.
INSTANTIATE_TEST_SUITE_P(
    Store, EvictionTest,
    ::testing::Values(
        // A lookup makes an entry the most recent one; insertion order alone
        // would have removed a.
        SEvictionCase{"OldestIdleGoesFirst",
                      kEvict,
                      {Add("a", 40, INSERT_ADDED), Add("b", 40, INSERT_ADDED), Hold("a"), Drop("a"),
                       Add("c", 30, INSERT_ADDED)},
                      {"a", "c"},
                      70,
                      1},
        // Lookups in the order b, a leave c the oldest, then b.
        SEvictionCase{
            "LookupsSetTheOrder",
            kEvict,
            {Add("a", 30, INSERT_ADDED), Add("b", 30, INSERT_ADDED), Add("c", 30, INSERT_ADDED),
             Hold("b"), Drop("b"), Hold("a"), Drop("a"), Add("d", 40, INSERT_ADDED)},
            {"a", "d"},
            70,
            2},
        SEvictionCase{"InUseIsSkipped",
                      kEvict,
                      {Add("a", 40, INSERT_ADDED), Add("b", 40, INSERT_ADDED), Hold("a"), Hold("b"),
                       Drop("b"), Add("c", 30, INSERT_ADDED)},
                      {"a", "c"},
                      70,
                      1},
        SEvictionCase{
            "SeveralGoForOneInsert",
            kEvict,
            {Add("a", 20, INSERT_ADDED), Add("b", 20, INSERT_ADDED), Add("c", 20, INSERT_ADDED),
             Add("d", 20, INSERT_ADDED), Add("e", 50, INSERT_ADDED)},
            {"c", "d", "e"},
            90,
            2},
        // Exactly enough: 60 + 40 would equal the budget, so one more goes.
        SEvictionCase{"TheBudgetStaysStrict",
                      kEvict,
                      {Add("a", 30, INSERT_ADDED), Add("b", 30, INSERT_ADDED),
                       Add("c", 30, INSERT_ADDED), Add("d", 40, INSERT_ADDED)},
                      {"c", "d"},
                      70,
                      2},
        // When the idle entries can't free enough, none of them is given up.
        SEvictionCase{"StillFullWhenTheRestIsInUse",
                      kEvict,
                      {Add("a", 10, INSERT_ADDED), Add("b", 80, INSERT_ADDED), Hold("b"),
                       Add("c", 30, INSERT_FULL)},
                      {"a", "b"},
                      90,
                      0},
        SEvictionCase{"StillFullWhenLargerThanTheBudget",
                      kEvict,
                      {Add("a", 10, INSERT_ADDED), Add("big", 100, INSERT_FULL)},
                      {"a"},
                      10,
                      0},
        SEvictionCase{
            "AReplacementEvictsOthers",
            kEvict,
            {Add("a", 50, INSERT_ADDED), Add("b", 40, INSERT_ADDED), Add("a", 70, INSERT_REPLACED)},
            {"a"},
            70,
            1},
        SEvictionCase{"AReplacementThatCannotFitLeavesTheKeyEmpty",
                      kEvict,
                      {Add("a", 50, INSERT_ADDED), Add("b", 40, INSERT_ADDED), Hold("b"),
                       Add("a", 70, INSERT_REPLACED_FULL)},
                      {"b"},
                      40,
                      0},
        SEvictionCase{"BusyKeyEvictsNothing",
                      kEvict,
                      {Add("a", 50, INSERT_ADDED), Add("b", 40, INSERT_ADDED), Hold("a"),
                       Add("a", 70, INSERT_BUSY)},
                      {"a", "b"},
                      90,
                      0},
        SEvictionCase{
            "RefuseLeavesEverythingInPlace",
            kRefuse,
            {Add("a", 40, INSERT_ADDED), Add("b", 40, INSERT_ADDED), Add("c", 30, INSERT_FULL)},
            {"a", "b"},
            80,
            0}),
    [](const ::testing::TestParamInfo<SEvictionCase>& tested) { return tested.param.name; });

TEST_F(ImageCacheTest, CountsEachResultAndLookup) {
  // Trace with a budget of 100. a 60 is added; a 50 replaces it, leaving 50 bytes; b 60 would make
  // 110, so it is FULL. Holding a makes the insert of a 10 BUSY. After both Releases, a 100
  // removes the idle a, but 0 + 100 is not below 100, so REPLACED_FULL leaves the store empty.
  g_settings.memoryMax = 100;
  FILETIME made{};
  ASSERT_EQ(Insert("a", 60), INSERT_ADDED);
  ASSERT_EQ(Insert("a", 50), INSERT_REPLACED);
  ASSERT_EQ(Insert("b", 60), INSERT_FULL);
  // made matches the source time EntryOfSize gives every entry, so this lookup is the one hit.
  CCacheEntry* held = g_cache.Acquire(Key("a"), &made);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(Insert("a", 10), INSERT_BUSY);
  const FILETIME other = NPlatform::ToFileTime(1);
  // The entry is still returned, since the caller judges it, but its source time differs, so it
  // counts as a miss; the absent key below is the second miss.
  CCacheEntry* stale = g_cache.Acquire(Key("a"), &other);
  EXPECT_EQ(g_cache.Acquire(Key("absent"), &made), nullptr);
  CImageCache::Release(held);
  CImageCache::Release(stale);
  ASSERT_EQ(Insert("a", 100), INSERT_REPLACED_FULL);

  const SCacheCounts counts = g_cache.Counts();
  EXPECT_EQ(counts.entries, 0u);
  EXPECT_EQ(counts.bytesInUse, 0u);
  EXPECT_EQ(counts.hits, 1u);
  EXPECT_EQ(counts.misses, 2u);
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.replaced, 1u);
  EXPECT_EQ(counts.full, 1u);
  EXPECT_EQ(counts.replacedFull, 1u);
  EXPECT_EQ(counts.busy, 1u);
  EXPECT_EQ(counts.evicted, 0u);
  EXPECT_EQ(counts.expired, 0u);
}

// Many threads with eviction on: the invariants hold, and everything that
// was held stays readable until released.
TEST_F(ImageCacheTest, ConcurrentOperationsWithEvictionKeepTheInvariants) {
  g_settings.memoryMax = 5000;
  g_settings.memoryFull = EMemoryFull::EvictLeastRecent;
  // 64 keys give more distinct entries than fit in 5000 bytes, so eviction has to run.
  InsertAndLookUpFromEightThreads(64);
  EXPECT_EQ(g_cache.BytesInUse(), SumOfSizes());
  EXPECT_LT(g_cache.BytesInUse(), g_settings.memoryMax);
  // A nonzero evicted count shows the eviction path ran, not only refusal.
  EXPECT_GT(g_cache.Counts().evicted, 0u);
}

TEST_F(ImageCacheTest, ConcurrentOperationsWithEvictionByValueKeepTheInvariants) {
  g_settings.memoryMax = 5000;
  // The same run, evicting the lowest value first.
  g_settings.memoryFull = EMemoryFull::EvictLeastValuable;
  InsertAndLookUpFromEightThreads(64);
  EXPECT_EQ(g_cache.BytesInUse(), SumOfSizes());
  EXPECT_LT(g_cache.BytesInUse(), g_settings.memoryMax);
  EXPECT_GT(g_cache.Counts().evicted, 0u);
}

}  // namespace
}  // namespace NQuarvo
