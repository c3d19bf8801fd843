// SPixels: a view of a picture's 8-bit interleaved pixels for the
// operations of a recipe, whoever owns them. Rows are reached through the
// pitch, so a FreeImage bitmap (stored bottom row first) is seen top row
// first without copying.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NImageHost {

struct SPixels {
  std::uint8_t* top = nullptr;  // the first byte of the picture's top row
  // Bytes from one row to the one below it; negative where rows are stored
  // bottom first.
  std::ptrdiff_t pitch = 0;
  unsigned width = 0;
  unsigned height = 0;
  // 3: blue, green, red; 4: blue, green, red, alpha (straight, not
  // premultiplied), as FreeImage lays them out on little-endian machines.
  unsigned channels = 0;

  std::uint8_t* Row(unsigned y) const { return top + pitch * static_cast<std::ptrdiff_t>(y); }
};

}  // namespace NImageHost
