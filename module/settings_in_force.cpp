// GetCacheSettings: the settings the last Loaded left in force, for hosts
// that show them (module/quarvo_settings.h).
#include <cstddef>
#include <cstring>

#include "cache/cache_settings.h"
#include "module/quarvo_settings.h"
#include "platform/export.h"
#include "platform/types.h"

using namespace NQuarvo;

static_assert(sizeof(QuarvoCacheSettings) == QUARVO_CACHE_SETTINGS_SIZE_V1,
              "this version's structure is the first version");
static_assert(static_cast<int>(EBaseTime::Creation) == QUARVO_BASE_TIME_CREATION &&
                  static_cast<int>(EBaseTime::LastAccess) == QUARVO_BASE_TIME_LAST_ACCESS,
              "the header's BaseTime numbers are the store's");
static_assert(static_cast<int>(EMemoryFull::Refuse) == QUARVO_MEMORY_FULL_REFUSE &&
                  static_cast<int>(EMemoryFull::EvictLeastRecent) ==
                      QUARVO_MEMORY_FULL_EVICT_LEAST_RECENT &&
                  static_cast<int>(EMemoryFull::EvictLeastValuable) ==
                      QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE,
              "the header's MemoryFull numbers are the store's");

extern "C" QUARVO_EXPORT HRESULT GetCacheSettings(QuarvoCacheSettings* settings) {
  if (settings == nullptr || settings->size < QUARVO_CACHE_SETTINGS_SIZE_V1) {
    return E_INVALIDARG;
  }
  // g_settings is written only by Loaded, before any hook or host thread
  // asks, so it is read here without the cache lock.
  QuarvoCacheSettings filled{};
  filled.memoryMax = g_settings.memoryMax;
  filled.releaseTime = g_settings.releaseTime;
  filled.baseTime = static_cast<std::int32_t>(g_settings.baseTime);
  filled.memoryFull = static_cast<std::int32_t>(g_settings.memoryFull);
  // The caller's size, its reserved words and anything past this version's
  // fields stay as the caller left them.
  constexpr std::size_t kFirst = offsetof(QuarvoCacheSettings, memoryMax);
  constexpr std::size_t kEnd = offsetof(QuarvoCacheSettings, reserved2);
  std::memcpy(reinterpret_cast<char*>(settings) + kFirst,
              reinterpret_cast<const char*>(&filled) + kFirst, kEnd - kFirst);
  return S_OK;
}
