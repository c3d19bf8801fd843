#include "output/image_store.h"

#include "cache/image_cache.h"
#include "output/pending_misses.h"
#include "platform/platform.h"

namespace NQuarvo {

EStoreOutcome StoreImage(CacheKeyView key, const FILETIME& sourceTime, FIMEMORY* stream) {
  if (key.empty()) {
    return EStoreOutcome::kNotCached;
  }
  const std::uint64_t arrived = NPlatform::ElapsedTicks();
  BYTE* bytes = nullptr;
  DWORD size = 0;
  if (!FreeImageAcquireMemory(stream, &bytes, &size)) {
    return EStoreOutcome::kNotCached;
  }
  CacheEntryPtr entry = MakeCacheEntry(key, bytes, size, sourceTime);
  if (!entry) {
    return EStoreOutcome::kNotCached;
  }
  // Timed up to the moment the image arrived, not the copy's end; the miss is
  // taken whether or not the store keeps the image, since this is the
  // conversion it led to.
  const SConversionCost cost = MeasureConversionCost(key, arrived);
  entry->cost = cost.cost;
  const std::int32_t result =
      g_cache.Insert(entry.get(), cost.measured ? ECostSource::kMeasured : ECostSource::kFallback);
  if (result > 0) {
    // The store owns it now and may free it at any moment.
    entry.release();
    return EStoreOutcome::kCached;
  }
  return result == INSERT_BUSY ? EStoreOutcome::kCached : EStoreOutcome::kNotCached;
}

}  // namespace NQuarvo
