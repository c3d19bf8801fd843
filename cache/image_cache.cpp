#include "cache/image_cache.h"

#include <new>
#include <utility>

#include "cache/cache_settings.h"

namespace NQuarvo {

CImageCache g_cache;

namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000ull;

void FreeAll(CImageCache::Index& entries) {
  for (auto& slot : entries) {
    FreeCacheEntry(slot.second.entry);
  }
  entries.clear();
}

bool Evicting() {
  return g_settings.memoryFull == EMemoryFull::EvictLeastRecent;
}

}  // namespace

CImageCache::SRemoved::~SRemoved() {
  while (first != nullptr) {
    CCacheEntry* const next = reinterpret_cast<CCacheEntry*>(first->data);
    FreeCacheEntry(first);
    first = next;
  }
}

// Static teardown: no thread runs any more and the lock may be gone.
CImageCache::~CImageCache() NO_THREAD_SAFETY_ANALYSIS {
  FreeAll(m_entries);
}

// Start-up runs before any other thread uses the store.
void CImageCache::Init() NO_THREAD_SAFETY_ANALYSIS {
  FreeAll(m_entries);
  m_bytesInUse = 0;
  m_oldest = nullptr;
  m_newest = nullptr;
  m_counts = {};
  for (SLookupCounts& lookups : m_lookups) {
    lookups.hits.store(0);
    lookups.misses.store(0);
  }
  m_lock.Init();
}

void CImageCache::Delete() {
  m_lock.Delete();
}

std::int32_t CImageCache::Insert(CacheKeyView key, CCacheEntry* entry) {
  // The index slot (node and key copy) is made before the lock is taken, so
  // that the lock covers no allocation and running out of memory changes
  // nothing.
  Index::node_type slot;
  try {
    Index staging;
    staging.emplace(CStoredKey(key), SCacheSlot{entry, nullptr, nullptr});
    slot = staging.extract(staging.begin());
  } catch (const std::bad_alloc&) {
    return INSERT_FULL;
  }

  // Declared before the guard: what is taken out is freed after the lock is
  // left, the previous entry's slot included, and so is slot when it was not
  // used.
  Index::node_type previous;
  SRemoved removed;
  NPlatform::CCacheLockGuard guard(m_lock);
  bool replacing = false;
  const auto found = m_entries.find(SCacheKeyProbe(key));
  if (found != m_entries.end()) {
    if (found->second.entry->useCount.load() != 0) {
      ++m_counts.busy;
      return INSERT_BUSY;
    }
    TakeOut(found, removed);
    previous = m_entries.extract(found);
    replacing = true;
  }
  // Both terms are far below 2^64: bytesInUse < memoryMax < 2^52 and
  // size < 2^32.
  if (m_bytesInUse + entry->size >= g_settings.memoryMax &&
      !(Evicting() && EvictFor(entry->size, removed))) {
    ++(replacing ? m_counts.replacedFull : m_counts.full);
    return replacing ? INSERT_REPLACED_FULL : INSERT_FULL;
  }
  const auto stored = m_entries.insert(std::move(slot)).position;
  m_bytesInUse += entry->size;
  if (Evicting()) {
    LinkByAccess(&*stored);
  }
  ++(replacing ? m_counts.replaced : m_counts.added);
  return replacing ? INSERT_REPLACED : INSERT_ADDED;
}

CCacheEntry* CImageCache::Acquire(CacheKeyView key, const FILETIME* sourceTime) {
  // Read before the lock: the stamp is the time of this call either way.
  const std::uint64_t now = NPlatform::ToUInt64(NPlatform::CurrentFileTime());
  NPlatform::CCacheLockSharedGuard guard(m_lock);
  SLookupCounts& lookups = m_lookups[guard.Slot()];
  const Index& entries = m_entries;
  const auto found = entries.find(SCacheKeyProbe(key));
  if (found == entries.end()) {
    lookups.misses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  CCacheEntry* entry = found->second.entry;
  entry->lastAccess.store(now, std::memory_order_relaxed);
  entry->useCount.fetch_add(1);
  const bool usable = sourceTime == nullptr ||
                      NPlatform::ToUInt64(entry->sourceTime) == NPlatform::ToUInt64(*sourceTime);
  (usable ? lookups.hits : lookups.misses).fetch_add(1, std::memory_order_relaxed);
  if (Evicting()) {
    entry->touched.store(true, std::memory_order_relaxed);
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
    const CCacheEntry& entry = *position->second.entry;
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
  }
  counts.entries = m_entries.size();
  counts.bytesInUse = m_bytesInUse;
  return counts;
}

void CImageCache::ForEach(const std::function<void(const CacheKey&, const CCacheEntry&)>& visit) {
  NPlatform::CCacheLockGuard guard(m_lock);
  for (const auto& slot : m_entries) {
    const CacheKeyView key = slot.first;
    visit(CacheKey(key), *slot.second.entry);
  }
}

CImageCache::Index::iterator CImageCache::Remove(Index::iterator position, SRemoved& removed) {
  TakeOut(position, removed);
  return m_entries.erase(position);
}

void CImageCache::TakeOut(Index::iterator position, SRemoved& removed) {
  CCacheEntry* const entry = position->second.entry;
  m_bytesInUse -= entry->size;
  Unlink(&*position);
  entry->data = reinterpret_cast<BYTE*>(removed.first);
  removed.first = entry;
}

bool CImageCache::EvictFor(std::uint64_t size, SRemoved& removed) {
  const std::uint64_t memoryMax = g_settings.memoryMax;
  if (size >= memoryMax) {
    return false;
  }
  // Found first, removed after: when the idle entries can't free enough,
  // none is given up for nothing. A touched entry met on the way goes back
  // to its place first (never before what the walk has passed), so the
  // entries the walk passes come in order of lastAccess.
  const std::uint64_t needed = m_bytesInUse + size - (memoryMax - 1);
  std::uint64_t idle = 0;
  Slot* last = nullptr;
  // Everything up to settled is in its place and has been counted.
  Slot* settled = nullptr;
  while (idle < needed) {
    Slot* const slot = settled != nullptr ? settled->second.newer : m_oldest;
    if (slot == nullptr) {
      break;
    }
    CCacheEntry* const entry = slot->second.entry;
    if (entry->touched.load(std::memory_order_relaxed)) {
      Unlink(slot);
      LinkByAccess(slot);
      continue;
    }
    if (entry->useCount.load() == 0) {
      idle += entry->size;
      last = slot;
    }
    settled = slot;
  }
  if (idle < needed) {
    return false;
  }
  for (Slot* slot = m_oldest;;) {
    Slot* const newer = slot->second.newer;
    const bool isLast = slot == last;
    if (slot->second.entry->useCount.load() == 0) {
      // A slot's position is found again by its key: eviction is rare next
      // to hits, which this keeps free of any extra bookkeeping.
      Remove(m_entries.find(SCacheKeyProbe(slot->first)), removed);
      ++m_counts.evicted;
    }
    if (isLast) {
      return true;
    }
    slot = newer;
  }
}

void CImageCache::LinkByAccess(Slot* slot) {
  CCacheEntry* const entry = slot->second.entry;
  entry->touched.store(false, std::memory_order_relaxed);
  const std::uint64_t used = entry->lastAccess.load(std::memory_order_relaxed);
  Slot* before = m_newest;
  while (before != nullptr &&
         before->second.entry->lastAccess.load(std::memory_order_relaxed) > used) {
    before = before->second.older;
  }
  Slot* const after = before != nullptr ? before->second.newer : m_oldest;
  slot->second.older = before;
  slot->second.newer = after;
  (before != nullptr ? before->second.newer : m_oldest) = slot;
  (after != nullptr ? after->second.older : m_newest) = slot;
}

void CImageCache::Unlink(Slot* slot) {
  SCacheSlot& links = slot->second;
  if (links.older == nullptr && links.newer == nullptr && m_oldest != slot) {
    return;  // not on the list
  }
  (links.older != nullptr ? links.older->second.newer : m_oldest) = links.newer;
  (links.newer != nullptr ? links.newer->second.older : m_newest) = links.older;
  links.older = nullptr;
  links.newer = nullptr;
}

}  // namespace NQuarvo
