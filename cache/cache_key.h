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

// Unit by unit as unsigned 16-bit numbers; a proper prefix sorts first. No
// case folding or locale: keys that differ only in case are different keys.
struct SCacheKeyLess {
  using is_transparent = void;

  bool operator()(CacheKeyView left, CacheKeyView right) const noexcept {
    const std::size_t common = left.size() < right.size() ? left.size() : right.size();
    // Keys under one path share long prefixes, and lookups compare them
    // under the cache lock: equal runs are skipped four units at a time.
    std::size_t i = 0;
    for (; i + 4 <= common; i += 4) {
      std::uint64_t l = 0;
      std::uint64_t r = 0;
      std::memcpy(&l, left.data() + i, sizeof(l));
      std::memcpy(&r, right.data() + i, sizeof(r));
      if (l != r) {
        break;
      }
    }
    for (; i < common; ++i) {
      const auto l = static_cast<std::uint16_t>(left[i]);
      const auto r = static_cast<std::uint16_t>(right[i]);
      if (l != r) {
        return l < r;
      }
    }
    return left.size() < right.size();
  }
};

}  // namespace NQuarvo
