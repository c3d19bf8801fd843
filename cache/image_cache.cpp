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
    FreeCacheEntry(slot.second);
  }
  entries.clear();
}

}  // namespace

// Static teardown: no thread runs any more and the lock may be gone.
CImageCache::~CImageCache() NO_THREAD_SAFETY_ANALYSIS {
  FreeAll(m_entries);
}

// Start-up runs before any other thread uses the store.
void CImageCache::Init() NO_THREAD_SAFETY_ANALYSIS {
  FreeAll(m_entries);
  m_bytesInUse = 0;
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
    staging.emplace(CacheKey(key), entry);
    slot = staging.extract(staging.begin());
  } catch (const std::bad_alloc&) {
    return INSERT_FULL;
  }

  NPlatform::CCacheLockGuard guard(m_lock);
  bool replacing = false;
  const auto found = m_entries.find(key);
  if (found != m_entries.end()) {
    if (found->second->useCount.load() != 0) {
      return INSERT_BUSY;
    }
    Remove(found);
    replacing = true;
  }
  // Both terms are far below 2^64: bytesInUse < memoryMax < 2^52 and
  // size < 2^32.
  if (m_bytesInUse + entry->size >= g_settings.memoryMax) {
    return replacing ? INSERT_REPLACED_FULL : INSERT_FULL;
  }
  m_entries.insert(std::move(slot));
  m_bytesInUse += entry->size;
  return replacing ? INSERT_REPLACED : INSERT_ADDED;
}

CCacheEntry* CImageCache::Acquire(CacheKeyView key) {
  NPlatform::CCacheLockGuard guard(m_lock);
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) {
    return nullptr;
  }
  CCacheEntry* entry = found->second;
  entry->lastAccess = NPlatform::CurrentFileTime();
  entry->useCount.fetch_add(1);
  return entry;
}

void CImageCache::Release(CCacheEntry* entry) noexcept {
  entry->useCount.fetch_sub(1);
}

void CImageCache::Sweep(FILETIME (*clock)()) {
  NPlatform::CCacheLockGuard guard(m_lock);
  const std::uint64_t now = NPlatform::ToUInt64(clock());
  const std::uint64_t limit = std::uint64_t{g_settings.releaseTime} * kUnitsPerSecond;
  const bool fromLastAccess = g_settings.baseTime == EBaseTime::LastAccess;
  for (auto position = m_entries.begin(); position != m_entries.end();) {
    const CCacheEntry& entry = *position->second;
    const std::uint64_t base =
        NPlatform::ToUInt64(fromLastAccess ? entry.lastAccess : entry.created);
    // Unsigned and wrapping: a base time after now (the clock was set back)
    // reads as very old.
    const std::uint64_t age = now - base;
    if (age > limit && entry.useCount.load() == 0) {
      position = Remove(position);
    } else {
      ++position;
    }
  }
}

std::uint64_t CImageCache::BytesInUse() {
  NPlatform::CCacheLockGuard guard(m_lock);
  return m_bytesInUse;
}

void CImageCache::ForEach(const std::function<void(const CacheKey&, const CCacheEntry&)>& visit) {
  NPlatform::CCacheLockGuard guard(m_lock);
  for (const auto& slot : m_entries) {
    visit(slot.first, *slot.second);
  }
}

CImageCache::Index::iterator CImageCache::Remove(Index::iterator position) {
  CCacheEntry* entry = position->second;
  m_bytesInUse -= entry->size;
  FreeCacheEntry(entry);
  return m_entries.erase(position);
}

}  // namespace NQuarvo
