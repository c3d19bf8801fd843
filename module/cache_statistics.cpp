// GetCacheStatistics: the store's figures for hosts that ask
// (module/quarvo_statistics.h).
#include <cstddef>
#include <cstring>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "module/quarvo_statistics.h"
#include "platform/export.h"
#include "platform/types.h"

using namespace NQuarvo;

extern "C" QUARVO_EXPORT HRESULT GetCacheStatistics(QuarvoCacheStatistics* statistics) {
  if (statistics == nullptr || statistics->size < QUARVO_CACHE_STATISTICS_SIZE_V1) {
    return E_INVALIDARG;
  }
  const SCacheCounts counts = g_cache.Counts();
  QuarvoCacheStatistics filled{};
  filled.entries = counts.entries;
  filled.bytesInUse = counts.bytesInUse;
  filled.memoryMax = g_settings.memoryMax;
  filled.hits = counts.hits;
  filled.misses = counts.misses;
  filled.insertsAdded = counts.added;
  filled.insertsReplaced = counts.replaced;
  filled.insertsFull = counts.full;
  filled.insertsReplacedFull = counts.replacedFull;
  filled.insertsBusy = counts.busy;
  filled.evictions = counts.evicted;
  filled.expired = counts.expired;
  // The caller's size and anything past what this version knows stay as
  // the caller left them.
  constexpr std::size_t kFirst = offsetof(QuarvoCacheStatistics, entries);
  std::memcpy(reinterpret_cast<char*>(statistics) + kFirst,
              reinterpret_cast<const char*>(&filled) + kFirst, sizeof(filled) - kFirst);
  return S_OK;
}
