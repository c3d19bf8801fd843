// CImageCache: the module-wide store of encoded images, g_cache.
//
// Thread-safe: any number of request threads call Insert, Acquire and
// Release at once, and the release thread sweeps. Every change of the index,
// of bytesInUse and of lastAccess, and every test of an entry's useCount for
// zero, happens under the one cache lock; Release takes no lock. An entry in
// use is never removed, so a reader uses it without the lock until Release.
// Nothing outside the module is called while the lock is held.
//
// The lock exists only between Init and Delete; the operations are valid only
// in that span.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "cache/cache_entry.h"
#include "cache/cache_key.h"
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

class CImageCache {
 public:
  using Index = std::map<CacheKey, CCacheEntry*, SCacheKeyLess>;

  CImageCache() = default;
  // Frees every remaining entry: the store lives as long as the library.
  ~CImageCache();
  CImageCache(const CImageCache&) = delete;
  CImageCache& operator=(const CImageCache&) = delete;

  // Makes the lock and starts from an empty store with bytesInUse 0, freeing
  // any entries an earlier start-up left behind. No other thread may use the
  // store meanwhile.
  void Init();
  // Destroys the lock; entries and bytesInUse stay.
  void Delete();

  // Stores entry under key within the budget g_settings.memoryMax (strict:
  // bytesInUse + size < memoryMax). An idle previous entry under the key is
  // removed first; one in use makes the result INSERT_BUSY. Running out of
  // memory for the index slot gives INSERT_FULL with nothing changed.
  std::int32_t Insert(CacheKeyView key, CCacheEntry* entry) EXCLUDES(m_lock);

  // The entry under key, its lastAccess stamped and its useCount raised; or
  // null. Every non-null result is given back with exactly one Release.
  CCacheEntry* Acquire(CacheKeyView key) EXCLUDES(m_lock);

  // Gives back an entry from Acquire. Lock-free.
  static void Release(CCacheEntry* entry) noexcept;

  // Removes every expired idle entry: its age (now minus lastAccess or
  // created, by g_settings.baseTime, wrapping) is strictly above
  // g_settings.releaseTime seconds. One pass under the lock; clock is read
  // once, after the lock is taken.
  void Sweep(FILETIME (*clock)() = &NPlatform::CurrentFileTime) EXCLUDES(m_lock);

  std::uint64_t BytesInUse() EXCLUDES(m_lock);

  // Calls visit for each entry in key order, under the lock. visit must not
  // call back into the store. For tests and diagnostics.
  void ForEach(const std::function<void(const CacheKey&, const CCacheEntry&)>& visit)
      EXCLUDES(m_lock);

 private:
  // REQUIRES: the entry at position is idle.
  Index::iterator Remove(Index::iterator position) REQUIRES(m_lock);

  NPlatform::CCacheLock m_lock;
  Index m_entries GUARDED_BY(m_lock);
  std::uint64_t m_bytesInUse GUARDED_BY(m_lock) = 0;
};

extern CImageCache g_cache;

}  // namespace NQuarvo
