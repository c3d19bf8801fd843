/* Quarvo's cache statistics, for hosts that ask for them.
 *
 * The module exports one function by name (GetProcAddress, or dlsym for the
 * native Quarvo.so):
 *
 *   HRESULT GetCacheStatistics(QuarvoCacheStatistics* statistics);
 *
 * Set statistics->size to sizeof(QuarvoCacheStatistics) first. The module
 * fills the fields that it knows and that fit in size bytes, and returns
 * S_OK; E_INVALIDARG for a null pointer or a size below
 * QUARVO_CACHE_STATISTICS_SIZE_V1, with nothing written. Later versions only
 * add fields at the end, so a host built against this header keeps working.
 * Call it between Loaded and Unloaded, from any thread; all figures come
 * from one moment. Counts start at 0 when Loaded runs.
 *
 * Plain C, usable from C and C++ on both builds. */
#ifndef QUARVO_STATISTICS_H
#define QUARVO_STATISTICS_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
typedef HRESULT QuarvoStatus;
#else
typedef int32_t QuarvoStatus; /* HRESULT values: S_OK 0, E_INVALIDARG 0x80070057 */
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuarvoCacheStatistics {
  /* In: sizeof(QuarvoCacheStatistics) as the caller knows it. */
  uint32_t size;
  uint32_t reserved;
  /* Images stored now, their bytes, and the budget they stay below. */
  uint64_t entries;
  uint64_t bytesInUse;
  uint64_t memoryMax;
  /* Lookups that found an image made from the source time asked for (each
   * answer from the cache, including the one right after an image was
   * stored), and lookups that found none or one made from another time. */
  uint64_t hits;
  uint64_t misses;
  /* Inserts by result: added, replaced an idle image, refused for the
   * budget, replaced an idle image and then refused for the budget, and
   * refused because the image under the key was being sent. */
  uint64_t insertsAdded;
  uint64_t insertsReplaced;
  uint64_t insertsFull;
  uint64_t insertsReplacedFull;
  uint64_t insertsBusy;
  /* Idle images removed to make room (MemoryFull EvictLeastRecent), and
   * expired images removed by the release thread. */
  uint64_t evictions;
  uint64_t expired;
} QuarvoCacheStatistics;

#define QUARVO_CACHE_STATISTICS_SIZE_V1 ((uint32_t)sizeof(QuarvoCacheStatistics))

typedef QuarvoStatus (*QuarvoGetCacheStatisticsFn)(QuarvoCacheStatistics* statistics);

#ifdef __cplusplus
}
#endif

#endif /* QUARVO_STATISTICS_H */
