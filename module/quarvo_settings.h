/* Quarvo's settings in force, for hosts that want to show them.
 *
 * The module exports one function by name (GetProcAddress, or dlsym for the
 * native Quarvo.so):
 *
 *   HRESULT GetCacheSettings(QuarvoCacheSettings* settings);
 *
 * Set settings->size to sizeof(QuarvoCacheSettings) first. The module fills
 * the fields that it knows and that fit in size bytes (a module of an older
 * version leaves the later fields as they were) and returns S_OK;
 * E_INVALIDARG for a null pointer or a size below
 * QUARVO_CACHE_SETTINGS_SIZE_V1, with nothing written. Later versions only
 * add fields at the end.
 *
 * The figures are what the last Loaded left in force: the built-in defaults
 * where Quarvo.setting was absent or did not state a value, and where
 * Loaded refused the file (returned false), the values read before the
 * one it refused. Call it after Loaded, from any thread; the settings do
 * not change until the next Loaded.
 *
 * Plain C, usable from C and C++ on both builds. */
#ifndef QUARVO_SETTINGS_H
#define QUARVO_SETTINGS_H

#include <stdint.h>

#include "quarvo_statistics.h" /* QuarvoStatus */

#ifdef __cplusplus
extern "C" {
#endif

/* The BaseTime words: what an image's age counts from. */
enum { QUARVO_BASE_TIME_CREATION = 0, QUARVO_BASE_TIME_LAST_ACCESS = 1 };

/* The MemoryFull words: what an image that would break the budget does. */
enum {
  QUARVO_MEMORY_FULL_REFUSE = 0,
  QUARVO_MEMORY_FULL_EVICT_LEAST_RECENT = 1,
  QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE = 2
};

typedef struct QuarvoCacheSettings {
  /* In: sizeof(QuarvoCacheSettings) as the caller knows it. */
  uint32_t size;
  uint32_t reserved;
  /* The budget in bytes (MemoryMax times 1,000,000): the stored images stay
   * below it. */
  uint64_t memoryMax;
  /* MemoryReleaseTime in seconds; 0: images never expire. */
  uint32_t releaseTime;
  /* One of QUARVO_BASE_TIME_*. */
  int32_t baseTime;
  /* One of QUARVO_MEMORY_FULL_*. */
  int32_t memoryFull;
  uint32_t reserved2;
} QuarvoCacheSettings;

/* The byte count of the first version, whatever this header's structure
 * grows to later. */
#define QUARVO_CACHE_SETTINGS_SIZE_V1 ((uint32_t)32)

typedef QuarvoStatus (*QuarvoGetCacheSettingsFn)(QuarvoCacheSettings* settings);

#ifdef __cplusplus
}
#endif

#endif /* QUARVO_SETTINGS_H */
