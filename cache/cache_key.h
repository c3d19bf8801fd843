// CacheKey: the 16-bit text by which the host names a converted image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace NQuarvo {

using CacheKey = std::basic_string<WCHAR>;
using CacheKeyView = std::basic_string_view<WCHAR>;

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The number of leading units, from start on, that left and right share;
// both share at least start units.
inline std::size_t CommonPrefix(CacheKeyView left, CacheKeyView right, std::size_t start) noexcept {
  const std::size_t common = left.size() < right.size() ? left.size() : right.size();
  // Keys under one path share long prefixes, and lookups compare them
  // under the cache lock: equal runs are skipped four units at a time.
  std::size_t i = start;
  for (; i + 4 <= common; i += 4) {
    std::uint64_t l = 0;
    std::uint64_t r = 0;
    std::memcpy(&l, left.data() + i, sizeof(l));
    std::memcpy(&r, right.data() + i, sizeof(r));
    if (l != r) {
      if constexpr (kLittleEndian) {
        // The first unit in memory is the lowest: the lowest set bit of the
        // difference is in the first unit that differs.
        return i + static_cast<std::size_t>(__builtin_ctzll(l ^ r)) / 16;
      }
      break;
    }
  }
  while (i < common && left[i] == right[i]) {
    ++i;
  }
  return i;
}

// Whether left sorts before right, given that they share prefix units.
inline bool LessAfter(CacheKeyView left, CacheKeyView right, std::size_t prefix) noexcept {
  if (prefix < left.size() && prefix < right.size()) {
    return static_cast<std::uint16_t>(left[prefix]) < static_cast<std::uint16_t>(right[prefix]);
  }
  return left.size() < right.size();
}

// A key being looked up by one descent of the ordered index (find), which
// remembers how much it shares with the closest keys below and above it met
// so far. Every key between those two shares the smaller of the two counts
// with it, so each later comparison starts there instead of at the first
// unit. Only for a single find: the counts describe that descent.
struct SCacheKeyProbe {
  explicit SCacheKeyProbe(CacheKeyView wanted) : key(wanted) {}
  CacheKeyView key;
  mutable std::size_t sharedBelow = 0;
  mutable std::size_t sharedAbove = 0;

  std::size_t Known() const { return sharedBelow < sharedAbove ? sharedBelow : sharedAbove; }
};

// Unit by unit as unsigned 16-bit numbers; a proper prefix sorts first. No
// case folding or locale: keys that differ only in case are different keys.
struct SCacheKeyLess {
  using is_transparent = void;

  bool operator()(CacheKeyView left, CacheKeyView right) const noexcept {
    return LessAfter(left, right, CommonPrefix(left, right, 0));
  }

  bool operator()(CacheKeyView stored, const SCacheKeyProbe& probe) const noexcept {
    const std::size_t shared = CommonPrefix(stored, probe.key, probe.Known());
    const bool below = LessAfter(stored, probe.key, shared);
    (below ? probe.sharedBelow : probe.sharedAbove) = shared;
    return below;
  }

  bool operator()(const SCacheKeyProbe& probe, CacheKeyView stored) const noexcept {
    const std::size_t shared = CommonPrefix(probe.key, stored, probe.Known());
    const bool above = LessAfter(probe.key, stored, shared);
    (above ? probe.sharedAbove : probe.sharedBelow) = shared;
    return above;
  }
};

}  // namespace NQuarvo
