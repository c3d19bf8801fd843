#include "cache/image_cache.h"

#include <new>
#include <utility>

#include "cache/cache_settings.h"

namespace NQuarvo {

CImageCache g_cache;

namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000ull;

void FreeAll(CImageCache::Index& entries) {
  entries.clear_and_dispose(SCacheEntryDeleter{});
}

bool Evicting() {
  return g_settings.memoryFull == EMemoryFull::EvictLeastRecent;
}

bool EvictingByValue() {
  return g_settings.memoryFull == EMemoryFull::EvictLeastValuable;
}

// The part of an entry's value that is its own: what it saves per byte kept,
// counting the conversion it came from. An empty image counts as one byte.
double OwnValue(const CCacheEntry& entry, std::uint64_t hits) {
  const double size = entry.size != 0 ? static_cast<double>(entry.size) : 1.0;
  return static_cast<double>(entry.cost) * (1.0 + static_cast<double>(hits)) / size;
}

}  // namespace

CImageCache::SRemoved::~SRemoved() {
  while (first != nullptr) {
    CCacheEntry* const next = first->recency.newer;
    FreeCacheEntry(first);
    first = next;
  }
}

// Static teardown: no thread runs any more and the lock may be gone.
CImageCache::~CImageCache() NO_THREAD_SAFETY_ANALYSIS {
  m_byValue.clear();
  FreeAll(m_entries);
}

// Start-up runs before any other thread uses the store.
void CImageCache::Init() NO_THREAD_SAFETY_ANALYSIS {
  m_byValue.clear();
  FreeAll(m_entries);
  m_bytesInUse = 0;
  m_valueFloor = 0;
  m_testHooks = {};
  m_oldest = nullptr;
  m_newest = nullptr;
  m_counts = {};
  for (SLookupCounts& lookups : m_lookups) {
    lookups.hits.store(0);
    lookups.misses.store(0);
    lookups.timeSaved.store(0);
  }
  m_lock.Init();
}

void CImageCache::Delete() {
  m_lock.Delete();
}

std::int32_t CImageCache::Insert(CCacheEntry* entry, ECostSource costSource) {
  // Declared before the guard: what is taken out is freed after the lock is
  // left, the previous entry under the key included.
  SRemoved removed;
  NPlatform::CCacheLockGuard guard(m_lock);
  Index::insert_commit_data commit;
  const auto [found, fresh] =
      m_entries.insert_check(SCacheKeyProbe(entry->Key()), SEntryKeyLess{}, commit);
  const bool replacing = !fresh;
  if (replacing) {
    if (found->useCount.load() != 0) {
      ++m_counts.busy;
      return INSERT_BUSY;
    }
    if (costSource == ECostSource::kFallback &&
        NPlatform::ToUInt64(found->sourceTime) == NPlatform::ToUInt64(entry->sourceTime)) {
      entry->cost = found->cost;
    }
    // Out of the byte count and the eviction order now; out of the index
    // when the new entry takes its place or is refused.
    TakeOut(&*found, removed);
  }
  // Both terms are far below 2^64: bytesInUse < memoryMax < 2^52 and
  // size < 2^32.
  bool evicted = false;
  if (m_bytesInUse + entry->size >= g_settings.memoryMax) {
    if (Evicting()) {
      evicted = EvictFor(EEntryOrder::kRecency, entry->size, 0, removed);
    } else if (EvictingByValue()) {
      evicted =
          EvictFor(EEntryOrder::kValue, entry->size, m_valueFloor + OwnValue(*entry, 0), removed);
    }
    if (!evicted) {
      if (replacing) {
        m_entries.erase(found);
      }
      ++(replacing ? m_counts.replacedFull : m_counts.full);
      return replacing ? INSERT_REPLACED_FULL : INSERT_FULL;
    }
  }
  if (replacing) {
    m_entries.replace_node(found, *entry);
  } else if (evicted) {
    // What the check found is out of date once entries have gone.
    m_entries.insert_unique(*entry);
  } else {
    m_entries.insert_unique_commit(*entry, commit);
  }
  TakeIn(entry);
  ++(replacing ? m_counts.replaced : m_counts.added);
  return replacing ? INSERT_REPLACED : INSERT_ADDED;
}

bool CImageCache::Restore(CCacheEntry* entry) {
  NPlatform::CCacheLockGuard guard(m_lock);
  if (m_bytesInUse + entry->size >= g_settings.memoryMax) {
    return false;
  }
  Index::insert_commit_data commit;
  if (!m_entries.insert_check(SCacheKeyProbe(entry->Key()), SEntryKeyLess{}, commit).second) {
    return false;
  }
  m_entries.insert_unique_commit(*entry, commit);
  TakeIn(entry);
  ++m_counts.restored;
  m_counts.restoredBytes += entry->size;
  return true;
}

void CImageCache::TakeIn(CCacheEntry* entry) {
  m_bytesInUse += entry->size;
  m_counts.storedCost += entry->cost;
  if (Evicting()) {
    entry->order = EEntryOrder::kRecency;
    LinkByAccess(entry);
  } else if (EvictingByValue()) {
    entry->order = EEntryOrder::kValue;
    new (&entry->valueLinks) CacheValueLinks();
    PlaceByValue(entry);
  }
}

std::size_t CImageCache::HoldAfter(const CacheKey* after, CCacheEntry** held, std::size_t count) {
  NPlatform::CCacheLockSharedGuard guard(m_lock);
  const Index& entries = m_entries;
  auto position = after == nullptr ? entries.begin()
                                   : entries.upper_bound(SCacheKeyProbe(*after), SEntryKeyLess{});
  std::size_t taken = 0;
  for (; taken < count && position != entries.end(); ++position, ++taken) {
    auto* entry = const_cast<CCacheEntry*>(&*position);
    entry->useCount.fetch_add(1);
    held[taken] = entry;
  }
  return taken;
}

CCacheEntry* CImageCache::Acquire(CacheKeyView key, const FILETIME* sourceTime, ELookup lookup) {
  // Read before the lock: the stamp is the time of this call either way.
  const std::uint64_t now = NPlatform::ToUInt64(NPlatform::CurrentFileTime());
  NPlatform::CCacheLockSharedGuard guard(m_lock);
  SLookupCounts& lookups = m_lookups[guard.Slot()];
  // The index is only read; what the lookup changes in the entry is atomic.
  const Index& entries = m_entries;
  const auto found = entries.find(SCacheKeyProbe(key), SEntryKeyLess{});
  const bool byHost = lookup == ELookup::kHost;
  if (found == entries.end()) {
    if (byHost) {
      lookups.misses.fetch_add(1, std::memory_order_relaxed);
    }
    return nullptr;
  }
  auto* entry = const_cast<CCacheEntry*>(&*found);
  entry->lastAccess.store(now, std::memory_order_relaxed);
  entry->useCount.fetch_add(1);
  const bool usable = sourceTime == nullptr ||
                      NPlatform::ToUInt64(entry->sourceTime) == NPlatform::ToUInt64(*sourceTime);
  if (usable) {
    lookups.hits.fetch_add(1, std::memory_order_relaxed);
  } else if (byHost) {
    lookups.misses.fetch_add(1, std::memory_order_relaxed);
  }
  if (Evicting()) {
    entry->touched.store(true, std::memory_order_relaxed);
  }
  if (usable && byHost) {
    lookups.timeSaved.fetch_add(entry->cost, std::memory_order_relaxed);
    if (EvictingByValue()) {
      entry->hits.fetch_add(1, std::memory_order_relaxed);
      entry->touched.store(true, std::memory_order_relaxed);
    }
  }
  return entry;
}

void CImageCache::Release(CCacheEntry* entry) noexcept {
  entry->useCount.fetch_sub(1);
}

void CImageCache::Sweep(FILETIME (*clock)()) {
  SRemoved removed;
  NPlatform::CCacheLockGuard guard(m_lock);
  const std::uint64_t now = NPlatform::ToUInt64(clock());
  const std::uint64_t limit = std::uint64_t{g_settings.releaseTime} * kUnitsPerSecond;
  const bool fromLastAccess = g_settings.baseTime == EBaseTime::LastAccess;
  for (auto position = m_entries.begin(); position != m_entries.end();) {
    const CCacheEntry& entry = *position;
    const std::uint64_t base =
        fromLastAccess ? entry.lastAccess.load() : NPlatform::ToUInt64(entry.created);
    // Unsigned and wrapping: a base time after now (the clock was set back)
    // reads as very old.
    const std::uint64_t age = now - base;
    if (age > limit && entry.useCount.load() == 0) {
      position = Remove(position, removed);
      ++m_counts.expired;
    } else {
      ++position;
    }
  }
}

void CImageCache::SetTestHooks(const SCacheTestHooks& hooks) {
  NPlatform::CCacheLockGuard guard(m_lock);
  m_testHooks = hooks;
}

std::uint64_t CImageCache::BytesInUse() {
  NPlatform::CCacheLockGuard guard(m_lock);
  return m_bytesInUse;
}

SCacheCounts CImageCache::Counts() {
  NPlatform::CCacheLockGuard guard(m_lock);
  SCacheCounts counts = m_counts;
  for (const SLookupCounts& lookups : m_lookups) {
    counts.hits += lookups.hits.load(std::memory_order_relaxed);
    counts.misses += lookups.misses.load(std::memory_order_relaxed);
    counts.timeSaved += lookups.timeSaved.load(std::memory_order_relaxed);
  }
  counts.entries = m_entries.size();
  counts.bytesInUse = m_bytesInUse;
  return counts;
}

void CImageCache::ForEach(const std::function<void(const CacheKey&, const CCacheEntry&)>& visit) {
  NPlatform::CCacheLockGuard guard(m_lock);
  for (const CCacheEntry& entry : m_entries) {
    visit(CacheKey(entry.Key()), entry);
  }
}

CImageCache::Index::iterator CImageCache::Remove(Index::iterator position, SRemoved& removed) {
  TakeOut(&*position, removed);
  return m_entries.erase(position);
}

void CImageCache::TakeOut(CCacheEntry* entry, SRemoved& removed) {
  m_bytesInUse -= entry->size;
  m_counts.storedCost -= entry->cost;
  switch (entry->order) {
    case EEntryOrder::kRecency:
      Unlink(entry);
      break;
    case EEntryOrder::kValue:
      m_byValue.erase(m_byValue.iterator_to(*entry));
      break;
    case EEntryOrder::kNone:
      break;
  }
  entry->order = EEntryOrder::kNone;
  entry->recency = {nullptr, removed.first};
  removed.first = entry;
}

bool CImageCache::EvictFor(EEntryOrder order, std::uint64_t size, double newValue,
                           SRemoved& removed) {
  const std::uint64_t memoryMax = g_settings.memoryMax;
  if (size >= memoryMax) {
    return false;
  }
  // Found first, removed after: when the idle entries can't free enough,
  // none is given up for nothing. A marked entry met on the way is placed
  // again first, never before what the walk has passed: by recency it goes
  // back to its place, so the entries the walk passes come in order of
  // lastAccess; by value it is revalued, which can only raise it, so it
  // lands where the walk has yet to go, or back where it was.
  const std::uint64_t needed = m_bytesInUse + size - (memoryMax - 1);
  std::uint64_t idle = 0;
  CCacheEntry* last = nullptr;
  // Everything up to settled is in its place and has been counted.
  CCacheEntry* settled = nullptr;
  while (idle < needed) {
    CCacheEntry* const entry = NextInOrder(order, settled);
    if (entry == nullptr) {
      break;
    }
    if (entry->touched.load(std::memory_order_relaxed)) {
      PlaceAgain(order, entry);
      continue;
    }
    if (entry->useCount.load() == 0) {
      idle += entry->size;
      last = entry;
    }
    settled = entry;
  }
  if (idle < needed) {
    return false;
  }
  // A new entry worth less than what it would push out is not worth the
  // room: keeping the others saves more conversion time per byte.
  if (order == EEntryOrder::kValue && !m_testHooks.storesLessValuable && last->value > newValue) {
    return false;
  }
  for (CCacheEntry* entry = NextInOrder(order, nullptr);;) {
    CCacheEntry* const next = NextInOrder(order, entry);
    const bool isLast = entry == last;
    if (entry->useCount.load() == 0) {
      if (order == EEntryOrder::kValue) {
        m_valueFloor = entry->value;
      }
      // Out of the index and out of this order.
      Remove(m_entries.iterator_to(*entry), removed);
      ++m_counts.evicted;
    }
    if (isLast) {
      return true;
    }
    entry = next;
  }
}

CCacheEntry* CImageCache::NextInOrder(EEntryOrder order, CCacheEntry* after) {
  if (order == EEntryOrder::kRecency) {
    return after != nullptr ? after->recency.newer : m_oldest;
  }
  const auto next = after != nullptr ? std::next(m_byValue.iterator_to(*after)) : m_byValue.begin();
  return next != m_byValue.end() ? &*next : nullptr;
}

void CImageCache::PlaceAgain(EEntryOrder order, CCacheEntry* entry) {
  if (order == EEntryOrder::kRecency) {
    Unlink(entry);
    LinkByAccess(entry);
  } else {
    m_byValue.erase(m_byValue.iterator_to(*entry));
    PlaceByValue(entry);
  }
}

double CImageCache::ValueNow(const CCacheEntry& entry) const {
  return m_valueFloor + OwnValue(entry, entry.hits.load(std::memory_order_relaxed));
}

void CImageCache::PlaceByValue(CCacheEntry* entry) {
  entry->touched.store(false, std::memory_order_relaxed);
  entry->value = ValueNow(*entry);
  m_byValue.insert(*entry);
}

void CImageCache::LinkByAccess(CCacheEntry* entry) {
  entry->touched.store(false, std::memory_order_relaxed);
  const std::uint64_t used = entry->lastAccess.load(std::memory_order_relaxed);
  CCacheEntry* before = m_newest;
  while (before != nullptr && before->lastAccess.load(std::memory_order_relaxed) > used) {
    before = before->recency.older;
  }
  CCacheEntry* const after = before != nullptr ? before->recency.newer : m_oldest;
  entry->recency = {before, after};
  (before != nullptr ? before->recency.newer : m_oldest) = entry;
  (after != nullptr ? after->recency.older : m_newest) = entry;
}

void CImageCache::Unlink(CCacheEntry* entry) {
  const SRecencyLinks links = entry->recency;
  (links.older != nullptr ? links.older->recency.newer : m_oldest) = links.newer;
  (links.newer != nullptr ? links.newer->recency.older : m_newest) = links.older;
  entry->recency = {};
}

}  // namespace NQuarvo
