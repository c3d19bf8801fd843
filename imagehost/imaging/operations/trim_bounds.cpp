#include "imagehost/imaging/operations/trim_bounds.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>

namespace NImageHost {
namespace {

// Whether a pixel is the border's, from a table per channel of the levels
// within the threshold of the border's.
class CBorderTest {
 public:
  CBorderTest(const SPixels& pixels, int threshold) : m_channels(pixels.channels) {
    const std::uint8_t* border = pixels.Row(0);
    for (unsigned c = 0; c < m_channels; ++c) {
      for (int level = 0; level < 256; ++level) {
        m_near[c][static_cast<std::size_t>(level)] = std::abs(level - border[c]) <= threshold;
      }
    }
  }

  bool IsBorder(const std::uint8_t* pixel) const {
    bool near = m_near[0][pixel[0]] && m_near[1][pixel[1]] && m_near[2][pixel[2]];
    if (m_channels == 4) {
      near = pixel[3] == 0 || (near && m_near[3][pixel[3]]);
    }
    return near;
  }

  // The first x in from..to (to excluded) whose pixel is not the border's;
  // to if there is none.
  unsigned FirstInside(const std::uint8_t* row, unsigned from, unsigned to) const {
    for (unsigned x = from; x < to; ++x) {
      if (!IsBorder(row + std::size_t{x} * m_channels)) {
        return x;
      }
    }
    return to;
  }

  // One past the last x in from..to whose pixel is not the border's; from
  // if there is none.
  unsigned LastInside(const std::uint8_t* row, unsigned from, unsigned to) const {
    for (unsigned x = to; x > from; --x) {
      if (!IsBorder(row + std::size_t{x - 1} * m_channels)) {
        return x;
      }
    }
    return from;
  }

 private:
  const unsigned m_channels;
  std::array<std::array<bool, 256>, 4> m_near{};
};

}  // namespace

std::optional<SRect> TrimBounds(const SPixels& pixels, int threshold) {
  if ((pixels.channels != 3 && pixels.channels != 4) || pixels.width == 0 || pixels.height == 0) {
    return std::nullopt;
  }
  const CBorderTest test(pixels, std::clamp(threshold, 0, 255));
  const unsigned width = pixels.width;
  unsigned top = 0;
  while (top < pixels.height && test.FirstInside(pixels.Row(top), 0, width) == width) {
    ++top;
  }
  if (top == pixels.height) {
    return std::nullopt;
  }
  unsigned bottom = pixels.height;  // one past the last row inside
  while (test.FirstInside(pixels.Row(bottom - 1), 0, width) == width) {
    --bottom;
  }
  // Each row only needs looking at beyond the columns found so far.
  unsigned left = width;
  unsigned right = 0;  // one past
  for (unsigned y = top; y < bottom; ++y) {
    const std::uint8_t* row = pixels.Row(y);
    left = test.FirstInside(row, 0, left);
    right = test.LastInside(row, right, width);
  }
  return SRect{left, top, right - left, bottom - top};
}

}  // namespace NImageHost
