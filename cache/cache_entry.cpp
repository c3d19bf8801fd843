#include "cache/cache_entry.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/platform.h"

namespace NQuarvo {
namespace {

static_assert(sizeof(CCacheEntry) % alignof(WCHAR) == 0, "the key starts on a unit boundary");
// Every entry pays for the record, so a field that grows it should be a
// choice made knowingly.
static_assert(sizeof(void*) != 8 || sizeof(CCacheEntry) <= 112,
              "the entry record stays within 112 bytes on 64-bit targets");

// What the C heap keeps beside each block it hands out (glibc's chunk
// header and rounding; about as much on Windows' heaps).
constexpr std::uint64_t kAllocatorOverhead = 16;

// Where the image starts: after the key, on an 8-byte boundary so that it is
// aligned for any use a reader makes of it.
std::size_t ImageOffset(std::size_t keyLength) {
  const std::size_t afterKey = sizeof(CCacheEntry) + keyLength * sizeof(WCHAR);
  return (afterKey + 7) & ~std::size_t{7};
}

}  // namespace

std::uint64_t EntryFootprint(std::uint32_t keyLength, DWORD size) {
  return ImageOffset(keyLength) + std::uint64_t{size} + kAllocatorOverhead;
}

BYTE* CCacheEntry::Data() const noexcept {
  auto* block = reinterpret_cast<BYTE*>(const_cast<CCacheEntry*>(this));
  return block + ImageOffset(keyLength);
}

void FreeCacheEntry(CCacheEntry* entry) noexcept {
  if (entry == nullptr) {
    return;
  }
  entry->~CCacheEntry();
  std::free(entry);
}

CacheEntryPtr MakeBlankCacheEntry(std::uint32_t keyLength, DWORD size) {
  void* block = std::malloc(ImageOffset(keyLength) + size);
  if (block == nullptr) {
    return nullptr;
  }
  auto* entry = new (block) CCacheEntry{};
  entry->keyLength = keyLength;
  entry->created = FILETIME{0, 0};
  entry->lastAccess.store(0);
  entry->sourceTime = FILETIME{0, 0};
  entry->size = size;
  entry->useCount.store(0);
  entry->hits.store(0);
  entry->cost = 1;
  entry->value = 0;
  entry->order = EEntryOrder::kNone;
  entry->recency = {};
  entry->touched.store(false);
  return CacheEntryPtr(entry);
}

CacheEntryPtr MakeCacheEntry(CacheKeyView key, const BYTE* bytes, DWORD size,
                             const FILETIME& sourceTime) {
  if (key.size() > std::numeric_limits<std::uint32_t>::max()) {
    return nullptr;
  }
  CacheEntryPtr entry = MakeBlankCacheEntry(static_cast<std::uint32_t>(key.size()), size);
  if (!entry) {
    return nullptr;
  }
  if (!key.empty()) {
    std::memcpy(entry->KeyUnits(), key.data(), key.size() * sizeof(WCHAR));
  }
  if (size != 0) {
    std::memcpy(entry->Data(), bytes, size);
  }
  entry->created = NPlatform::CurrentFileTime();
  entry->lastAccess.store(NPlatform::ToUInt64(NPlatform::CurrentFileTime()));
  entry->sourceTime = sourceTime;
  return entry;
}

}  // namespace NQuarvo
