#include "imagehost/imaging/operations/gaussian_blur.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagehost/imaging/operations/blur_rows.h"

namespace NImageHost {
namespace {

static_assert(kMinGaussianSigma >= kMinBlurSigma && kMaxGaussianSigma <= kMaxBlurSigma);

// A level's sample (blur_rows.h).
std::uint16_t Sample(unsigned level) {
  return static_cast<std::uint16_t>(level * kSampleScale);
}

std::uint8_t Level(unsigned sample) {
  return static_cast<std::uint8_t>(std::min(255u, (sample + kSampleScale / 2) / kSampleScale));
}

// colour x alpha / 255 as a sample: 32897 / 65536 is 128 / 255 near enough
// to be off by under half a sample.
std::uint16_t Premultiplied(unsigned colour, unsigned alpha) {
  return static_cast<std::uint16_t>((colour * alpha * 32897 + 32768) >> 16);
}

// The row conversions are written for the vectoriser (imagehost/CMakeLists.txt
// builds this file at -O3): their own unaliased arguments, since a store
// through a byte pointer could otherwise change any bound read from memory.
void LoadColour(const std::uint8_t* __restrict source, std::uint16_t* __restrict row,
                std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    row[i] = Sample(source[i]);
  }
}

void StoreColour(const std::uint16_t* __restrict row, std::uint8_t* __restrict target,
                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    target[i] = Level(row[i]);
  }
}

void LoadPremultiplied(const std::uint8_t* __restrict source, std::uint16_t* __restrict row,
                       std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint8_t* pixel = source + x * 4;
    std::uint16_t* samples = row + x * 4;
    for (unsigned c = 0; c < 3; ++c) {
      samples[c] = Premultiplied(pixel[c], pixel[3]);
    }
    samples[3] = Sample(pixel[3]);
  }
}

// colour = premultiplied colour / alpha, both as samples; transparent black
// where alpha rounds to nothing (the samples' rounding leaves a trace there
// that a division would make a colour of).
void StoreUnpremultiplied(const std::uint16_t* __restrict row, std::uint8_t* __restrict target,
                          std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint16_t* samples = row + x * 4;
    std::uint8_t* pixel = target + x * 4;
    const std::uint8_t alpha = Level(samples[3]);
    const float scale = alpha == 0 ? 0.0f : 255.0f / static_cast<float>(samples[3]);
    for (unsigned c = 0; c < 3; ++c) {
      pixel[c] = static_cast<std::uint8_t>(
          std::min(255.0f, static_cast<float>(samples[c]) * scale + 0.5f));
    }
    pixel[3] = alpha;
  }
}

// The picture's rows as samples: colour as it is, or premultiplied where
// there is alpha.
class CPictureRows final : public CSampleRows {
 public:
  explicit CPictureRows(const SPixels& pixels) : m_pixels(pixels) {}

  void Load(unsigned y, std::uint16_t* row) override {
    if (m_pixels.channels == 3) {
      LoadColour(m_pixels.Row(y), row, std::size_t{m_pixels.width} * 3);
    } else {
      LoadPremultiplied(m_pixels.Row(y), row, m_pixels.width);
    }
  }

  void Store(unsigned y, const std::uint16_t* row) override {
    if (m_pixels.channels == 3) {
      StoreColour(row, m_pixels.Row(y), std::size_t{m_pixels.width} * 3);
    } else {
      StoreUnpremultiplied(row, m_pixels.Row(y), m_pixels.width);
    }
  }

 private:
  const SPixels m_pixels;
};

}  // namespace

bool GaussianBlur(const SPixels& pixels, double sigma) {
  if ((pixels.channels != 3 && pixels.channels != 4) ||
      !(sigma >= kMinGaussianSigma && sigma <= kMaxGaussianSigma)) {
    return false;
  }
  CPictureRows rows(pixels);
  BlurRows(rows, {pixels.width, pixels.height, pixels.channels}, sigma);
  return true;
}

}  // namespace NImageHost
