#include "cache/cache_entry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace NQuarvo {

void FreeCacheEntry(CCacheEntry* entry) noexcept {
  if (entry == nullptr) {
    return;
  }
  std::free(entry->data);
  delete entry;
}

CacheEntryPtr MakeCacheEntry(const BYTE* bytes, DWORD size, const FILETIME& sourceTime) {
  // malloc(0) may return null; one byte keeps "no memory" unambiguous while
  // size still records the true length.
  auto* data = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
  if (data == nullptr) {
    return nullptr;
  }
  if (size != 0) {
    std::memcpy(data, bytes, size);
  }
  auto* entry = new (std::nothrow) CCacheEntry{};
  if (entry == nullptr) {
    std::free(data);
    return nullptr;
  }
  entry->created = NPlatform::CurrentFileTime();
  entry->lastAccess = NPlatform::CurrentFileTime();
  entry->sourceTime = sourceTime;
  entry->data = data;
  entry->size = size;
  entry->useCount.store(0);
  return CacheEntryPtr(entry);
}

}  // namespace NQuarvo
