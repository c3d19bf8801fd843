// CImageCache: the module-wide store of encoded images, g_cache.
//
// Thread-safe: any number of request threads call Insert, Acquire and
// Release at once, and the release thread sweeps. The one cache lock guards
// it in two modes. Every change of the index, of bytesInUse, of the recency
// list and of the order by value, every test of an entry's useCount for
// zero, and the insert and sweep counters, happen with the lock held
// exclusively. Acquire holds it shared: it only reads the index, and the few
// things it writes (the entry's lastAccess stamp, touched mark, hits and
// useCount, and the lookup counters of its reader slot) are atomics that
// lookups may write together.
// Release takes no lock. An entry in use is never removed, so a reader uses
// it without the lock until Release. Nothing outside the module is called
// while the lock is held. The lock covers no allocation, no clock reading in
// Insert and Acquire (a sweep reads its time under it), and no freeing:
// entries are freed after it is left.
//
// The lock exists only between Init and Delete; the operations are valid only
// in that span.
#pragma once

#include <atomic>
#include <boost/intrusive/avl_set.hpp>
#include <cstdint>
#include <functional>

#include "cache/cache_entry.h"
#include "cache/cache_key.h"
#include "cache/cache_test_hooks.h"
#include "platform/platform.h"

namespace NQuarvo {

// Insert results. Positive: stored, the store owns the entry. Negative: not
// stored, the caller still owns (and frees) it.
enum EInsertResult : std::int32_t {
  INSERT_ADDED = 10,
  INSERT_REPLACED = 20,
  INSERT_FULL = -10,
  INSERT_REPLACED_FULL = -20,
  INSERT_BUSY = -21,
};

// What the store has done since Init, read in one stretch under the lock.
struct SCacheCounts {
  std::uint64_t entries;
  std::uint64_t bytesInUse;
  // Acquires that found an entry made from the source time asked for (or
  // any entry, when no time was given), and those that found none or one
  // from another time.
  std::uint64_t hits;
  std::uint64_t misses;
  std::uint64_t added;
  std::uint64_t replaced;
  std::uint64_t full;
  std::uint64_t replacedFull;
  std::uint64_t busy;
  // Idle entries removed to make room, and expired ones removed by Sweep.
  std::uint64_t evicted;
  std::uint64_t expired;
  // The conversion time (FILETIME units) that the hits saved: the cost of
  // each entry a host lookup was answered from. And the summed cost of the
  // entries stored now.
  std::uint64_t timeSaved;
  std::uint64_t storedCost;
  // Entries, and their image bytes, that Restore stored.
  std::uint64_t restored;
  std::uint64_t restoredBytes;
};

// Who looks an entry up, which decides what the lookup counts.
enum class ELookup {
  // The host asking for an answer: a hit saves the entry's cost, and a
  // lookup without a usable entry is a miss.
  kHost,
  // Output answering right after it offered an image: a usable entry counts
  // as a hit (an answer from the cache), but nothing was saved, and no
  // usable entry counts no miss, since the host's own lookup before the
  // conversion was one already.
  kAfterStore,
};

// How the cost of an entry being inserted was come by.
enum class ECostSource {
  // Timed from the lookup that missed: the entry's cost stands.
  kMeasured,
  // No miss was pending, so the cost is the fallback of 1. When the entry
  // replaces one made from the same source time, it takes that entry's cost
  // instead: two conversions of the key ran, and the first one's time is the
  // better estimate of what the image costs.
  kFallback,
};

// Orders entries by key for the index, and compares them with a key being
// looked up.
struct SEntryKeyLess {
  bool operator()(const CCacheEntry& left, const CCacheEntry& right) const noexcept {
    return SCacheKeyLess{}(left.Key(), right.Key());
  }
  bool operator()(const CCacheEntry& stored, const SCacheKeyProbe& probe) const noexcept {
    return SCacheKeyLess{}(stored.Key(), probe);
  }
  bool operator()(const SCacheKeyProbe& probe, const CCacheEntry& stored) const noexcept {
    return SCacheKeyLess{}(probe, stored.Key());
  }
};

struct SEntryValueLess {
  bool operator()(const CCacheEntry& left, const CCacheEntry& right) const noexcept {
    return left.value < right.value;
  }
};

class CImageCache {
 public:
  // The ordered index: the entries themselves, linked through their own
  // indexLinks, so it allocates nothing.
  using Index = boost::intrusive::avl_set<
      CCacheEntry,
      boost::intrusive::member_hook<CCacheEntry, CacheIndexLinks, &CCacheEntry::indexLinks>,
      boost::intrusive::compare<SEntryKeyLess>>;
  // The order by value, lowest first; equal values in the order they were
  // placed. Also linked through the entries themselves.
  using ValueOrder = boost::intrusive::avl_multiset<
      CCacheEntry,
      boost::intrusive::member_hook<CCacheEntry, CacheValueLinks, &CCacheEntry::valueLinks>,
      boost::intrusive::compare<SEntryValueLess>>;

  CImageCache() = default;
  // Frees every remaining entry: the store lives as long as the library.
  ~CImageCache();
  CImageCache(const CImageCache&) = delete;
  CImageCache& operator=(const CImageCache&) = delete;

  // Makes the lock and starts from an empty store with bytesInUse 0 and
  // every count 0, freeing any entries an earlier start-up left behind. No
  // other thread may use the store meanwhile.
  void Init();
  // Destroys the lock; entries and bytesInUse stay.
  void Delete();

  // Stores entry under its key within the budget g_settings.memoryMax
  // (strict: bytesInUse + size < memoryMax). An idle previous entry under the
  // key is removed first; one in use makes the result INSERT_BUSY. When the
  // entry does not fit and g_settings.memoryFull is EvictLeastRecent, idle
  // entries are removed least recently used first until it fits; with
  // EvictLeastValuable, lowest value first, unless the new entry's value is
  // below that of the last entry it would push out. If it still can't fit,
  // or is worth less, the result is as without eviction and nothing else is
  // removed. Allocates nothing: the entry carries its own links. costSource
  // says whether the entry's cost may be replaced by the previous entry's
  // (see ECostSource).
  std::int32_t Insert(CCacheEntry* entry, ECostSource costSource = ECostSource::kMeasured)
      EXCLUDES(m_lock);

  // The entry under key, its lastAccess stamped and its useCount raised; or
  // null. Every non-null result is given back with exactly one Release.
  // sourceTime, when given, is only counted against (a hit when the entry
  // was made from it), as lookup says; the caller judges the entry itself.
  CCacheEntry* Acquire(CacheKeyView key, const FILETIME* sourceTime = nullptr,
                       ELookup lookup = ELookup::kHost) EXCLUDES(m_lock);

  // Stores an entry brought back from a snapshot as it is: its times, cost
  // and hits stay, and it takes its place in the eviction order in force by
  // them. Only if it fits the budget as Insert's test has it and no entry
  // holds its key: it removes nothing and counts as no insert, but as
  // restored. True if stored, the store then owning it; the caller still
  // owns it otherwise.
  bool Restore(CCacheEntry* entry) EXCLUDES(m_lock);

  // Holds up to count entries, in key order, that come after the key after
  // (from the first when after is null), into held, and returns how many.
  // Each is held as Acquire holds one, and given back with Release, but is
  // neither stamped nor counted as a lookup: for a reader that walks the
  // store a few entries at a time without stopping it.
  std::size_t HoldAfter(const CacheKey* after, CCacheEntry** held, std::size_t count)
      EXCLUDES(m_lock);

  // Gives back an entry from Acquire. Lock-free.
  static void Release(CCacheEntry* entry) noexcept;

  // Removes every expired idle entry: its age (now minus lastAccess or
  // created, by g_settings.baseTime, wrapping) is strictly above
  // g_settings.releaseTime seconds. One pass under the lock; clock is read
  // once, after the lock is taken.
  void Sweep(FILETIME (*clock)() = &NPlatform::CurrentFileTime) EXCLUDES(m_lock);

  // For benchmarks and tests only (see SCacheTestHooks); Init restores the
  // defaults.
  void SetTestHooks(const SCacheTestHooks& hooks) EXCLUDES(m_lock);

  std::uint64_t BytesInUse() EXCLUDES(m_lock);

  SCacheCounts Counts() EXCLUDES(m_lock);

  // Calls visit for each entry in key order, under the lock, with a copy of
  // its key. visit must not call back into the store. For tests and
  // diagnostics.
  void ForEach(const std::function<void(const CacheKey&, const CCacheEntry&)>& visit)
      EXCLUDES(m_lock);

 private:
  // Entries taken out under the lock, freed (with their images, which may
  // be large enough to go back to the system) after it is left. A removed
  // entry is off every order, so its recency.newer link chains them.
  struct SRemoved {
    CCacheEntry* first = nullptr;
    ~SRemoved();
  };

  // Takes the idle entry at position out of the index, the eviction order it
  // is in and bytesInUse, into removed; returns the position after it.
  Index::iterator Remove(Index::iterator position, SRemoved& removed) REQUIRES(m_lock);
  // The same but for the index, which the caller sees to.
  void TakeOut(CCacheEntry* entry, SRemoved& removed) REQUIRES(m_lock);
  // For an entry the caller has just put in the index, Insert's and
  // Restore's alike: counts it in bytesInUse and the stored cost and places
  // it in the eviction order the settings keep, if any.
  void TakeIn(CCacheEntry* entry) REQUIRES(m_lock);
  // Removes idle entries in order (kRecency: least recently used first;
  // kValue: lowest value first) until bytesInUse + size fits the budget, or
  // none when that can't be done or, by value, when the last to go would be
  // worth more than newValue.
  bool EvictFor(EEntryOrder order, std::uint64_t size, double newValue, SRemoved& removed)
      REQUIRES(m_lock);
  // The entry after `after` in order (the first for null); null at the end.
  CCacheEntry* NextInOrder(EEntryOrder order, CCacheEntry* after) REQUIRES(m_lock);
  // Places a marked entry of order again, by its access time or its value
  // now, and clears its mark.
  void PlaceAgain(EEntryOrder order, CCacheEntry* entry) REQUIRES(m_lock);
  // Places entry in the order by value, valued with its hits so far and the
  // floor now, and clears its mark.
  void PlaceByValue(CCacheEntry* entry) REQUIRES(m_lock);
  double ValueNow(const CCacheEntry& entry) const REQUIRES(m_lock);
  // Places entry after the last entry used no later than it, searching from
  // the most recent end, and clears its mark.
  void LinkByAccess(CCacheEntry* entry) REQUIRES(m_lock);
  // Takes entry, which is on the recency list, off it.
  void Unlink(CCacheEntry* entry) REQUIRES(m_lock);

  // Hits and misses of the lookups that held one reader slot of the lock:
  // each on a line of its own, so that lookups on different slots
  // don't share one. Written under the lock held shared, read under it held
  // exclusively.
  struct alignas(64) SLookupCounts {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<std::uint64_t> misses{0};
    std::atomic<std::uint64_t> timeSaved{0};
  };

  NPlatform::CCacheLock m_lock;
  Index m_entries GUARDED_BY(m_lock);
  std::uint64_t m_bytesInUse GUARDED_BY(m_lock) = 0;
  // The recency list's ends; entries are on it only while the store evicts.
  //
  // The list is ordered lazily: a hit only stamps lastAccess and marks the
  // entry touched, and eviction puts touched entries back in their place
  // before it trusts the order. It holds that every entry's lastAccess is at
  // least the lastAccess that each entry before it had when it was placed,
  // so an untouched entry at the front is the least recently used of all.
  CCacheEntry* m_oldest GUARDED_BY(m_lock) = nullptr;
  CCacheEntry* m_newest GUARDED_BY(m_lock) = nullptr;
  // Entries by value, only while the store evicts the least valuable first.
  // Lazy like the recency list: a hit raises the entry's hits and marks it,
  // and eviction revalues marked entries before it trusts the order. Values
  // only rise, so an unmarked entry at the front is the least valuable.
  ValueOrder m_byValue GUARDED_BY(m_lock);
  // The value of the last entry evicted by value: where new values start.
  double m_valueFloor GUARDED_BY(m_lock) = 0;
  SCacheTestHooks m_testHooks GUARDED_BY(m_lock);
  // All but hits, misses and timeSaved, which are in m_lookups.
  SCacheCounts m_counts GUARDED_BY(m_lock) = {};
  SLookupCounts m_lookups[NPlatform::CCacheLock::kReaderSlots];
};

extern CImageCache g_cache;

}  // namespace NQuarvo
