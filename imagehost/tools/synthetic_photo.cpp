/*
 * Paints a deterministic, photo-like 24-bit bitmap. A small xorshift generator seeds three
 * value-noise grids, with 400, 60 and 6 pixel cells in that order, and then supplies per-pixel
 * grain, so the picture depends only on its size and the seed. For each pixel, the broad noise
 * shapes a horizon and the overall light, and the finer two grids add texture. A diagonal banding
 * darkens thin stripes. Colours differ above and below the horizon and are clamped to bytes.
 */
#include "imagehost/tools/synthetic_photo.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace NImageHost {
namespace {

// A small, fixed generator so that every run makes the same picture.
class CRandom {
 public:
  // Xorshift never leaves state 0, and the + 1 keeps seed 0 from starting there.
  explicit CRandom(unsigned seed) : m_state(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }
  // The low 24 bits scaled into [0, 1).
  double Unit() { return (Next() & 0xFFFFFF) / static_cast<double>(0x1000000); }

 private:
  std::uint32_t m_state;
};

// Value noise: a grid of random values every `cell` pixels, blended.
class CValueNoise {
 public:
  // Two extra columns and rows ensure that the grid points right of and below any pixel's cell
  // exist: width 300 with cell 60 gives 7 columns.
  CValueNoise(int width, int height, int cell, CRandom& random)
      : m_cell(cell),
        m_columns(width / cell + 2),
        m_values(static_cast<std::size_t>(m_columns) *
                 static_cast<std::size_t>(height / cell + 2)) {
    for (double& value : m_values) {
      value = random.Unit() * 2.0 - 1.0;
    }
  }
  // Blends the four grid values around the pixel's cell with the smoothstep weight 3f² - 2f³; x
  // and y must lie within the size the grid was built for.
  double At(int x, int y) const {
    const double fx = static_cast<double>(x % m_cell) / m_cell;
    const double fy = static_cast<double>(y % m_cell) / m_cell;
    const std::size_t i =
        static_cast<std::size_t>(y / m_cell) * static_cast<std::size_t>(m_columns) +
        static_cast<std::size_t>(x / m_cell);
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    const double top = m_values[i] + (m_values[i + 1] - m_values[i]) * sx;
    const std::size_t below = i + static_cast<std::size_t>(m_columns);
    const double bottom = m_values[below] + (m_values[below + 1] - m_values[below]) * sx;
    return top + (bottom - top) * sy;
  }

 private:
  int m_cell;
  int m_columns;
  std::vector<double> m_values;
};

int Clamp(double value) {
  // Clamps to 0..255, then truncates toward zero.
  return value < 0 ? 0 : value > 255 ? 255 : static_cast<int>(value);
}

}  // namespace

FIBITMAP* MakeSyntheticPhoto(int width, int height, unsigned seed) {
  FIBITMAP* photo = FreeImage_Allocate(width, height, 24);
  if (photo == nullptr) {
    return nullptr;
  }
  CRandom random(seed);
  const CValueNoise broad(width, height, 400, random);
  const CValueNoise middle(width, height, 60, random);
  const CValueNoise fine(width, height, 6, random);
  for (int y = 0; y < height; ++y) {
    // FreeImage stores scan lines bottom-up, so writing line height - 1 - y puts y = 0 at the top
    // of the picture, and sky grows downward.
    BYTE* line = FreeImage_GetScanLine(photo, height - 1 - y);
    const double sky = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      const double shape = broad.At(x, y);
      const double texture = middle.At(x, y) * 0.6 + fine.At(x, y) * 0.4;
      // A horizon and hard-edged shapes, as scenes have.
      const bool ground = sky + shape * 0.15 > 0.55;
      // Grain runs from -6 to 6 and is drawn per pixel after the grids, continuing the same
      // generator sequence.
      const double grain = static_cast<int>(random.Next() % 13) - 6;
      const double light = 150 + 70 * shape + 40 * texture + grain;
      double red = ground ? light * 0.75 + 20 : light * 0.7;
      double green = ground ? light * 0.85 : light * 0.8 + 10;
      double blue = ground ? light * 0.45 : light + 30 * (1 - sky);
      // Thin diagonal stripes, 4% of each unit period and bent by the broad shape, are darkened to
      // 40%.
      if (std::fmod(x * 0.013 + y * 0.007 + shape, 1.0) < 0.04) {
        red *= 0.4;
        green *= 0.4;
        blue *= 0.4;
      }
      line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(Clamp(red));
      line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(Clamp(green));
      line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(Clamp(blue));
    }
  }
  return photo;
}

}  // namespace NImageHost
