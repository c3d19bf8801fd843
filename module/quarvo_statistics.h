/* Quarvo's cache statistics, for hosts that ask for them.
 *
 * The module exports one function by name (GetProcAddress, or dlsym for the
 * native Quarvo.so):
 *
 *   HRESULT GetCacheStatistics(QuarvoCacheStatistics* statistics);
 *
 * Set statistics->size to sizeof(QuarvoCacheStatistics) first. The module
 * fills the fields that it knows and that fit in size bytes (a module of an
 * older version leaves the later fields as they were), and returns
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
   * stored), and the host's lookups that found none or one made from
   * another time. An Output is not a lookup: an image the module does not
   * store (no room, or the image under the key is being sent) counts no
   * miss, since the host's lookup before the conversion counted one; when
   * the module answers it from the cache after all, that answer is a hit. */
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
  /* Idle images removed to make room (MemoryFull EvictLeastRecent or
   * EvictLeastValuable), and
   * expired images removed by the release thread. */
  uint64_t evictions;
  uint64_t expired;
  /* Added in the second version (QUARVO_CACHE_STATISTICS_SIZE_V2).
   * Conversion time in 100-nanosecond units. An image's cost is the time
   * from the lookup that found no usable image for its key to the Output
   * that brought it, both through the module's hooks (through different
   * wrappers, too: a host may ask in one pass of its chain and hand the
   * image over in a later one); an image that came without such a lookup
   * costs 1, unless it replaces a stored image of the same source time (a
   * second conversion of it), whose cost it keeps. timeSaved: the summed
   * costs of the images that answered lookups (each hit but the answer
   * right after an image was stored). storedCost: the summed costs of the
   * images stored now. */
  uint64_t timeSaved;
  uint64_t storedCost;
  /* Added in the third version (QUARVO_CACHE_STATISTICS_SIZE_V3).
   * restoredEntries, restoredBytes: the images, and their bytes, that
   * Loaded brought back from the snapshot file (0 without one).
   * snapshotsWritten, snapshotsFailed: the snapshots written whole since
   * Loaded (in the background and at Unloaded), and the attempts that
   * failed and left the earlier file as it was. */
  uint64_t restoredEntries;
  uint64_t restoredBytes;
  uint64_t snapshotsWritten;
  uint64_t snapshotsFailed;
} QuarvoCacheStatistics;

/* The byte counts of the versions: a fixed number each, whatever this
 * header's structure has grown to since. */
#define QUARVO_CACHE_STATISTICS_SIZE_V1 ((uint32_t)104)
#define QUARVO_CACHE_STATISTICS_SIZE_V2 ((uint32_t)120)
#define QUARVO_CACHE_STATISTICS_SIZE_V3 ((uint32_t)152)

typedef QuarvoStatus (*QuarvoGetCacheStatisticsFn)(QuarvoCacheStatistics* statistics);

#ifdef __cplusplus
}
#endif

#endif /* QUARVO_STATISTICS_H */
