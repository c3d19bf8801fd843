#include "imagehost/imaging/operations/sharpen.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imagehost/imaging/operations/blur_rows.h"
#include "imagehost/imaging/operations/luminance.h"

namespace NImageHost {
namespace {

static_assert(kMinSharpenSigma >= kMinBlurSigma && kMaxSharpenSigma <= kMaxBlurSigma);

// Detail up to this many levels is grain, left as it is; beyond it, detail
// is amplified by kAmount, no further than kMaxBrighten above and
// kMaxDarken below what the pixel was (dark halos show less than light
// ones), and never past black or white, which would flatten what it
// sharpens.
constexpr int kNoise = 3 * static_cast<int>(kSampleScale);
constexpr int kAmount = 2;
constexpr int kMaxBrighten = 24;
constexpr int kMaxDarken = 48;

// A pixel's luminance as a sample (blur_rows.h).
int LuminanceSample(const std::uint8_t* pixel) {
  return static_cast<int>((Luminance256(pixel[0], pixel[1], pixel[2]) + 1) / 2);
}

// How many levels a pixel's channels move for its detail, a luminance less
// the blurred luminance around it, both samples.
int Change(int detail, const std::uint8_t* pixel) {
  const int beyond = std::abs(detail) - kNoise;
  if (beyond <= 0) {
    return 0;
  }
  const int levels =
      (kAmount * beyond + static_cast<int>(kSampleScale) / 2) / static_cast<int>(kSampleScale);
  if (detail > 0) {
    const int brightest = std::max({pixel[0], pixel[1], pixel[2]});
    return std::min({levels, kMaxBrighten, 255 - brightest});
  }
  const int darkest = std::min({pixel[0], pixel[1], pixel[2]});
  return -std::min({levels, kMaxDarken, darkest});
}

void Move(std::uint8_t* pixel, int change) {
  for (unsigned c = 0; c < 3; ++c) {
    pixel[c] = static_cast<std::uint8_t>(pixel[c] + change);
  }
}

// The picture's luminance, blurred, and the picture sharpened as each row of
// it comes back. With alpha, two channels: luminance premultiplied by alpha,
// and alpha, so that the blurred luminance around a pixel is that of the
// visible pixels only.
class CLuminanceRows final : public CSampleRows {
 public:
  explicit CLuminanceRows(const SPixels& pixels) : m_pixels(pixels) {}

  void Load(unsigned y, std::uint16_t* row) override {
    const std::uint8_t* source = m_pixels.Row(y);
    if (m_pixels.channels == 3) {
      for (std::size_t x = 0; x < m_pixels.width; ++x) {
        row[x] = static_cast<std::uint16_t>(LuminanceSample(source + x * 3));
      }
      return;
    }
    for (std::size_t x = 0; x < m_pixels.width; ++x) {
      const std::uint8_t* pixel = source + x * 4;
      // luminance x alpha / 255: 257 / 65536 is 1 / 255 to within a sample.
      const auto luminance = static_cast<unsigned>(LuminanceSample(pixel));
      row[2 * x] = static_cast<std::uint16_t>((luminance * pixel[3] * 257 + 32768) >> 16);
      row[2 * x + 1] = static_cast<std::uint16_t>(pixel[3] * kSampleScale);
    }
  }

  void Store(unsigned y, const std::uint16_t* blurred) override {
    std::uint8_t* target = m_pixels.Row(y);
    if (m_pixels.channels == 3) {
      for (std::size_t x = 0; x < m_pixels.width; ++x) {
        std::uint8_t* pixel = target + x * 3;
        Move(pixel, Change(LuminanceSample(pixel) - blurred[x], pixel));
      }
      return;
    }
    for (std::size_t x = 0; x < m_pixels.width; ++x) {
      std::uint8_t* pixel = target + x * 4;
      const unsigned alpha = blurred[2 * x + 1];
      if (pixel[3] == 0 || alpha == 0) {
        continue;
      }
      // The blurred luminance of the visible pixels: premultiplied / alpha.
      const auto around = static_cast<int>(std::uint64_t{blurred[2 * x]} * kMaxSample / alpha);
      Move(pixel, Change(LuminanceSample(pixel) - around, pixel));
    }
  }

 private:
  const SPixels m_pixels;
};

}  // namespace

bool Sharpen(const SPixels& pixels, double sigma) {
  if ((pixels.channels != 3 && pixels.channels != 4) ||
      !(sigma >= kMinSharpenSigma && sigma <= kMaxSharpenSigma)) {
    return false;
  }
  CLuminanceRows rows(pixels);
  BlurRows(rows, {pixels.width, pixels.height, pixels.channels == 3 ? 1u : 2u}, sigma);
  return true;
}

}  // namespace NImageHost
