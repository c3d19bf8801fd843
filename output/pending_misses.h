// CPendingMisses: when each recent lookup that found no usable entry for its
// key happened, so that the Output that later brings the key's image can
// tell what making it cost.
//
// The lookup and the Output need not come through one wrapper: a host may
// ask in one pass of its chain, convert, and hand the image over in another,
// asking again on the way. So the table is module-wide, keyed by the key's
// hash, and keeps a key's first miss until an Output takes it or it is older
// than kPendingMissLifetime (then the conversion is taken as abandoned, and
// a new miss starts again).
//
// Bounded: a fixed array of slots, one per hash value modulo its size; a
// miss for another key in the same slot pushes out the one there (whose
// Output then measures nothing). It allocates nothing, takes no module lock
// but the slot's own, held for a few stores, and calls nothing while it
// holds it. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "cache/cache_key.h"

namespace NQuarvo {

// Ten minutes in 100-ns units: far longer than a conversion takes.
constexpr std::uint64_t kPendingMissLifetime = 600ull * 10000000ull;

class CPendingMisses {
 public:
  static constexpr std::size_t kSlots = 1024;

  // Notes a miss for key at now (NPlatform::ElapsedTicks), unless a miss for it
  // younger than the lifetime is pending. An empty key is not noted.
  void Record(CacheKeyView key, std::uint64_t now) noexcept;

  // The time of key's pending miss, which is forgotten; 0 when there is none
  // (or it is older than the lifetime, or lies after now).
  std::uint64_t Take(CacheKeyView key, std::uint64_t now) noexcept;

  // Forgets every miss. Only while no other thread uses the table.
  void Clear() noexcept;

 private:
  struct SSlot {
    // Held while keyHash and missTime are read or written.
    std::atomic<bool> held{false};
    std::uint64_t keyHash = 0;
    std::uint64_t missTime = 0;  // 0: none pending
  };
  class CSlotGuard;

  std::array<SSlot, kSlots> m_slots;
};

extern CPendingMisses g_pendingMisses;

// What an Output learns of the cost of the image it brings.
struct SConversionCost {
  // The time since the key's pending miss, at least 1; the fallback 1 (the
  // unit, 100 ns) when no miss is pending.
  std::uint64_t cost;
  // Whether a pending miss timed it. A fallback cost gives way to the cost
  // of the stored entry of the same source time that the image replaces
  // (a second conversion of the key that no lookup started: the first one's
  // time is the better estimate); see ECostSource.
  bool measured;
};

// The cost of an image brought for key by an Output at now, from the key's
// pending miss, which is taken from g_pendingMisses.
SConversionCost MeasureConversionCost(CacheKeyView key, std::uint64_t now) noexcept;

}  // namespace NQuarvo
