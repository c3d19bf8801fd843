#include "imagehost/imaging/operations/blur_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "imagehost/imaging/operations/blur_boxes.h"
#include "imagehost/imaging/operations/blur_taps.h"

namespace NImageHost {
namespace {

// The largest sigma convolved with the sampled Gaussian, which keeps its
// exact shape: up to it the taps (whose cost grows with sigma) cost about as
// much as the boxes.
constexpr double kMaxTapSigma = 10;
static_assert(3 * kMaxTapSigma <= kMaxTapRadius);

}  // namespace

void ExtendRow(std::uint16_t* row, unsigned width, unsigned channels, unsigned reach) {
  const std::uint16_t* first = row;
  std::uint16_t* last = row + std::size_t{width - 1} * channels;
  for (std::size_t x = 1; x <= reach; ++x) {
    std::copy_n(first, channels, row - x * channels);
    std::copy_n(last, channels, last + x * channels);
  }
}

void BlurRows(CSampleRows& rows, const SSampleShape& shape, double sigma) {
  if (shape.width == 0 || shape.height == 0 || shape.channels == 0 || shape.channels > 4 ||
      std::isnan(sigma)) {
    return;
  }
  sigma = std::clamp(sigma, kMinBlurSigma, kMaxBlurSigma);
  if (sigma <= kMaxTapSigma) {
    BlurRowsWithTaps(rows, shape, GaussianTaps(sigma));
  } else {
    BlurRowsWithBoxes(rows, shape, BoxRadii(sigma));
  }
}

}  // namespace NImageHost
