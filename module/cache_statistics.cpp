// GetCacheStatistics: the store's figures for hosts that ask
// (module/quarvo_statistics.h).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "module/quarvo_statistics.h"
#include "platform/export.h"
#include "platform/types.h"
#include "snapshot/snapshot_thread.h"

using namespace NQuarvo;

static_assert(offsetof(QuarvoCacheStatistics, timeSaved) == QUARVO_CACHE_STATISTICS_SIZE_V1,
              "the first version ends where the second version's fields begin");
static_assert(offsetof(QuarvoCacheStatistics, restoredEntries) == QUARVO_CACHE_STATISTICS_SIZE_V2,
              "the second version ends where the third version's fields begin");
static_assert(sizeof(QuarvoCacheStatistics) == QUARVO_CACHE_STATISTICS_SIZE_V3,
              "this version's structure is the third version");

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
  filled.timeSaved = counts.timeSaved;
  filled.storedCost = counts.storedCost;
  filled.restoredEntries = counts.restored;
  filled.restoredBytes = counts.restoredBytes;
  filled.snapshotsWritten = g_snapshotCounts.written.load();
  filled.snapshotsFailed = g_snapshotCounts.failed.load();
  // Only the fields that the caller's structure holds: a host built against
  // the first version has room for its 104 bytes and no more. The caller's
  // size and anything past what this version knows stay as the caller left
  // them.
  constexpr std::size_t kFirst = offsetof(QuarvoCacheStatistics, entries);
  // Whole fields only: every field after the first two is 8 bytes.
  const std::size_t room = std::min<std::size_t>(statistics->size, sizeof(filled));
  const std::size_t end = kFirst + (room - kFirst) / sizeof(std::uint64_t) * sizeof(std::uint64_t);
  std::memcpy(reinterpret_cast<char*>(statistics) + kFirst,
              reinterpret_cast<const char*>(&filled) + kFirst, end - kFirst);
  return S_OK;
}
