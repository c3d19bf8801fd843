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
  entry->~CCacheEntry();
  std::free(entry);
}

CacheEntryPtr MakeCacheEntry(const BYTE* bytes, DWORD size, const FILETIME& sourceTime) {
  // The image follows the record in the same block; the record's size keeps
  // it aligned for any use a reader makes of it.
  static_assert(sizeof(CCacheEntry) % 8 == 0, "the image starts on an 8-byte boundary");
  void* block = std::malloc(sizeof(CCacheEntry) + size);
  if (block == nullptr) {
    return nullptr;
  }
  auto* entry = new (block) CCacheEntry{};
  entry->data = reinterpret_cast<BYTE*>(entry + 1);
  if (size != 0) {
    std::memcpy(entry->data, bytes, size);
  }
  entry->created = NPlatform::CurrentFileTime();
  entry->lastAccess.store(NPlatform::ToUInt64(NPlatform::CurrentFileTime()));
  entry->sourceTime = sourceTime;
  entry->size = size;
  entry->useCount.store(0);
  entry->touched.store(false);
  return CacheEntryPtr(entry);
}

}  // namespace NQuarvo
