// A picture's size in pixels, as headers, decoders and the resize speak of
// it.
#pragma once

#include <cstdint>

namespace NImageHost {

struct SSize {
  std::uint64_t width;
  std::uint64_t height;
};

// A rectangle of a picture, in its pixels, from its top-left corner.
struct SRect {
  std::uint64_t x;
  std::uint64_t y;
  std::uint64_t width;
  std::uint64_t height;
};

}  // namespace NImageHost
