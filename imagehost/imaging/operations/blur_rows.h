// The separable Gaussian blur under GaussianBlur and Sharpen, over rows of
// 16-bit samples that the caller loads and stores one at a time. Streaming
// the rows lets an operation blur a picture in place with scratch for a
// band of rows rather than a copy of the picture.
//
// Thread-safety: BlurRows keeps no state between calls; calls on different
// streams may run at once.
#pragma once

#include <cstdint>

namespace NImageHost {

// Samples are levels (0..255) times 128, so that a blurred value keeps
// seven bits below the level and two samples add up without overflow.
inline constexpr unsigned kSampleScale = 128;
inline constexpr std::uint16_t kMaxSample = 255 * kSampleScale;

// The rows a blur reads and writes, width x channels samples each, the
// channels of a pixel side by side.
class CSampleRows {
 public:
  // Fills row with the samples (each at most kMaxSample) of row y. Called
  // once per row, in increasing y.
  virtual void Load(unsigned y, std::uint16_t* row) = 0;
  // Takes the blurred row y (each sample at most kMaxSample). Called once
  // per row, in increasing y, after the last Load that needs row y's
  // source: a stream may write the result over its source's row y here.
  virtual void Store(unsigned y, const std::uint16_t* row) = 0;

 protected:
  ~CSampleRows() = default;
};

struct SSampleShape {
  unsigned width = 0;
  unsigned height = 0;
  unsigned channels = 0;  // 1..4
};

// Extends a row of width pixels (pixel 0 at row) by its first pixel
// repeated beyond reach pixels to the left and its last pixel as far to the
// right.
void ExtendRow(std::uint16_t* row, unsigned width, unsigned channels, unsigned reach);

// Blurs every channel of the rows with a Gaussian of sigma pixels (clamped to
// kMinBlurSigma..kMaxBlurSigma), the picture's edge pixels extended beyond
// it. Small sigmas convolve with the sampled Gaussian cut at three sigmas;
// larger ones, where that would grow costly, run three box blurs of the same
// variance, whose cost doesn't grow with sigma. A flat picture stays flat.
// Nothing is loaded or stored for an empty shape, channels outside 1..4 or a
// sigma that is not a number. Scratch is a band of rows; throws
// std::bad_alloc if that can't be had.
inline constexpr double kMinBlurSigma = 0.3;
inline constexpr double kMaxBlurSigma = 100;
void BlurRows(CSampleRows& rows, const SSampleShape& shape, double sigma);

}  // namespace NImageHost
