/*
 * Turns two image files into grey planes and returns their mean SSIM, or nothing when either file
 * cannot be read, the sizes differ, or a side is no longer than 2 * kRadius. AVIF bytes go through
 * DecodeAvif and any other format through FreeImage. The score compares 11×11 Gaussian windows
 * centred on every pixel at least kRadius from each edge.
 */
#include "bench/image_similarity.h"

#include <FreeImage.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "imagehost/imaging/avif_decoder.h"
#include "imagehost/imaging/avif_encoder.h"
#include "imagehost/imaging/freeimage_bitmap.h"

namespace NImageHost {
namespace {

// One weighted grey value per pixel, row after row, width * height in all.
struct SLuma {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<double> values;  // top-down rows
};

std::optional<SLuma> ReadLuma(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    return std::nullopt;
  }
  CBitmap decoded;
  if (IsAvif(bytes.data(), bytes.size())) {
    decoded = DecodeAvif(bytes, 400'000'000);
  } else {
    decoded.Reset(FreeImage_Load(FreeImage_GetFileType(path.c_str(), 0), path.c_str(), 0));
  }
  if (!decoded) {
    return std::nullopt;
  }
  // Transparency is compared as laid onto white, as a page shows it.
  const CBitmap rgba(FreeImage_ConvertTo32Bits(decoded.Get()));
  if (!rgba) {
    return std::nullopt;
  }
  SLuma luma;
  luma.width = FreeImage_GetWidth(rgba.Get());
  luma.height = FreeImage_GetHeight(rgba.Get());
  luma.values.reserve(std::size_t{luma.width} * luma.height);
  for (unsigned y = 0; y < luma.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(rgba.Get(), static_cast<int>(luma.height - 1 - y));
    for (unsigned x = 0; x < luma.width; ++x) {
      const BYTE* pixel = line + std::size_t{x} * 4;
      const double alpha = pixel[FI_RGBA_ALPHA] / 255.0;
      // Blends a channel onto white: alpha 0 gives 255, alpha 1 gives the value itself, and value
      // 100 at alpha 0.5 gives 177.5.
      const auto over = [alpha](BYTE value) { return value * alpha + 255.0 * (1.0 - alpha); };
      luma.values.push_back(0.299 * over(pixel[FI_RGBA_RED]) + 0.587 * over(pixel[FI_RGBA_GREEN]) +
                            0.114 * over(pixel[FI_RGBA_BLUE]));
    }
  }
  return luma;
}

}  // namespace

std::optional<double> FileSsim(const std::string& first, const std::string& second) {
  const std::optional<SLuma> a = ReadLuma(first);
  const std::optional<SLuma> b = ReadLuma(second);
  constexpr int kRadius = 5;
  // The size check keeps at least one window centre; for width 11 that is only x = 5.
  if (!a || !b || a->width != b->width || a->height != b->height || a->width <= 2 * kRadius ||
      a->height <= 2 * kRadius) {
    return std::nullopt;
  }
  std::array<double, 2 * kRadius + 1> weights{};
  double total = 0;
  for (int i = -kRadius; i <= kRadius; ++i) {
    // Weights have sigma 1.5 and are normalised below, so their products in the loop form a 2-D
    // window summing to 1.
    weights[static_cast<std::size_t>(i + kRadius)] = std::exp(-(i * i) / (2 * 1.5 * 1.5));
    total += weights[static_cast<std::size_t>(i + kRadius)];
  }
  for (double& weight : weights) {
    weight /= total;
  }
  const double c1 = (0.01 * 255) * (0.01 * 255);
  const double c2 = (0.03 * 255) * (0.03 * 255);
  const unsigned width = a->width;
  double sum = 0;
  std::size_t count = 0;
  for (unsigned y = kRadius; y + kRadius < a->height; ++y) {
    for (unsigned x = kRadius; x + kRadius < width; ++x) {
      double ma = 0, mb = 0, aa = 0, bb = 0, ab = 0;
      for (int dy = -kRadius; dy <= kRadius; ++dy) {
        for (int dx = -kRadius; dx <= kRadius; ++dx) {
          const double w = weights[static_cast<std::size_t>(dy + kRadius)] *
                           weights[static_cast<std::size_t>(dx + kRadius)];
          // dy + kRadius is added before kRadius is taken away, so the unsigned index never drops
          // below zero.
          const std::size_t at = (y + static_cast<unsigned>(dy + kRadius) - kRadius) * width + x +
                                 static_cast<unsigned>(dx + kRadius) - kRadius;
          const double va = a->values[at];
          const double vb = b->values[at];
          ma += w * va;
          mb += w * vb;
          aa += w * va * va;
          bb += w * vb * vb;
          ab += w * va * vb;
        }
      }
      // Weighted variance and covariance are found as E[xy] - E[x]E[y].
      const double varA = aa - ma * ma;
      const double varB = bb - mb * mb;
      const double cov = ab - ma * mb;
      sum +=
          ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (varA + varB + c2));
      ++count;
    }
  }
  // The size check above makes count at least 1.
  return sum / static_cast<double>(count);
}

}  // namespace NImageHost
