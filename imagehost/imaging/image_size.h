// A picture's size in pixels, as headers, decoders and the resize speak of
// it.
#pragma once

#include <cstdint>

namespace NImageHost {

struct SSize {
  std::uint64_t width;
  std::uint64_t height;
};

}  // namespace NImageHost
