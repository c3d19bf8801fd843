// CCacheSettings: the module-wide settings, g_settings.
//
// Written only during start-up (the defaults, then the settings file), before
// the release thread exists and before any request; only read afterwards, so
// readers take no lock.
#pragma once

#include <cstdint>

namespace NQuarvo {

// Which time an entry's age counts from.
enum class EBaseTime : std::int32_t {
  Creation = 0,
  LastAccess = 1,
};

// What an insert that would break the budget does.
enum class EMemoryFull : std::int32_t {
  // The insert is refused.
  Refuse = 0,
  // Idle entries are removed, least recently used first, until it fits.
  EvictLeastRecent = 1,
  // Idle entries are removed lowest value first until it fits, where an
  // entry's value is the floor plus its conversion time times (1 + its
  // hits) over its size; the floor rises to the value of each entry
  // removed so, so that entries nobody asks for any more age out. A new
  // entry worth less than the last one it would push out is not stored.
  EvictLeastValuable = 2,
};

struct CCacheSettings {
  // Budget in bytes: the stored image bytes stay strictly below it. 64 bits,
  // so that every budget the settings file can state is held exactly.
  std::uint64_t memoryMax;
  // Expiry period in seconds; 0 means entries never expire.
  std::uint32_t releaseTime;
  EBaseTime baseTime;
  EMemoryFull memoryFull = EMemoryFull::Refuse;
};

constexpr CCacheSettings kDefaultSettings{32000000u, 0u, EBaseTime::LastAccess,
                                          EMemoryFull::Refuse};

extern CCacheSettings g_settings;

}  // namespace NQuarvo
