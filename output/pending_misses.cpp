/*
 * Keeps the time of a key's first recent lookup miss so that the Output bringing its image can
 * measure the conversion. Record notes the miss, Take returns and forgets it, and
 * MeasureConversionCost turns Take's answer into a cost. Both pick the slot as hash % kSlots and
 * touch it only under that slot's flag, so keys with equal hashes share one pending miss.
 */
#include "output/pending_misses.h"

#include "platform/platform.h"

namespace NQuarvo {

CPendingMisses g_pendingMisses;

namespace {

// FNV-1a over the key's units, both bytes of each.
std::uint64_t HashKey(CacheKeyView key) noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (const WCHAR unit : key) {
    const auto value = static_cast<std::uint16_t>(unit);
    hash = (hash ^ (value & 0xFFu)) * 1099511628211ull;
    hash = (hash ^ (value >> 8)) * 1099511628211ull;
  }
  return hash;
}

// A miss counts as pending only if it is set (0 means none), not after now, and at most
// kPendingMissLifetime old; missTime 100 with now 50 fails, so a clock that went back measures
// nothing.
bool Young(std::uint64_t missTime, std::uint64_t now) noexcept {
  return missTime != 0 && missTime <= now && now - missTime <= kPendingMissLifetime;
}

}  // namespace

class CPendingMisses::CSlotGuard {
 public:
  explicit CSlotGuard(SSlot& slot) noexcept : m_slot(slot) {
    // Spins, yielding, until the exchange finds the flag clear; acquire here and release in the
    // destructor order the slot's plain fields between holders.
    while (m_slot.held.exchange(true, std::memory_order_acquire)) {
      NPlatform::YieldThread();
    }
  }
  ~CSlotGuard() { m_slot.held.store(false, std::memory_order_release); }
  CSlotGuard(const CSlotGuard&) = delete;
  CSlotGuard& operator=(const CSlotGuard&) = delete;

 private:
  SSlot& m_slot;
};

void CPendingMisses::Record(CacheKeyView key, std::uint64_t now) noexcept {
  if (key.empty() || now == 0) {
    return;
  }
  const std::uint64_t hash = HashKey(key);
  SSlot& slot = m_slots[hash % kSlots];
  const CSlotGuard guard(slot);
  // A host that asks again before it hands the image over (as a two-pass
  // host does) must not restart the measurement.
  if (slot.keyHash == hash && Young(slot.missTime, now)) {
    return;
  }
  slot.keyHash = hash;
  slot.missTime = now;
}

std::uint64_t CPendingMisses::Take(CacheKeyView key, std::uint64_t now) noexcept {
  if (key.empty()) {
    return 0;
  }
  const std::uint64_t hash = HashKey(key);
  SSlot& slot = m_slots[hash % kSlots];
  const CSlotGuard guard(slot);
  if (slot.keyHash != hash || !Young(slot.missTime, now)) {
    return 0;
  }
  const std::uint64_t missTime = slot.missTime;
  // Only the time is cleared: the kept hash with missTime 0 fails Young, so the next Record for
  // this key starts a new measurement.
  slot.missTime = 0;
  return missTime;
}

void CPendingMisses::Clear() noexcept {
  for (SSlot& slot : m_slots) {
    slot.keyHash = 0;
    slot.missTime = 0;
  }
}

SConversionCost MeasureConversionCost(CacheKeyView key, std::uint64_t now) noexcept {
  const std::uint64_t missTime = g_pendingMisses.Take(key, now);
  if (missTime == 0) {
    return {1, false};
  }
  // A miss taken at the very tick of the Output has 0 elapsed, which is raised to 1 but still
  // reported as measured.
  return {now != missTime ? now - missTime : 1, true};
}

}  // namespace NQuarvo
