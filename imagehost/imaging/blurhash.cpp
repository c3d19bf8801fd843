/*
 * Computes a short text hash of a picture. Each pixel's bytes are turned into linear light through
 * a 256-entry table. The image is then projected onto componentsX by componentsY products of
 * cosines, giving one averaged factor and the rest as detail factors. The result packs the
 * component counts, a quantised bound on the detail factors, the average colour and each detail
 * factor into base-83 digits. A 4x3 request gives 12 factors and 1+1+4+2*11 = 28 characters.
 */
#include "imagehost/imaging/blurhash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace NImageHost {
namespace {

constexpr char kBase83[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes exactly digits digits, most significant first. A value of 100 with 2 digits gives indices
// 1 then 17.
void AppendBase83(int value, int digits, std::string* text) {
  int divisor = 1;
  for (int i = 1; i < digits; ++i) {
    divisor *= 83;
  }
  for (; divisor >= 1; divisor /= 83) {
    text->push_back(kBase83[(value / divisor) % 83]);
  }
}

double ToLinear(int value) {
  const double v = value / 255.0;
  // Piecewise: linear below 0.04045, a 2.4 power curve above it.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

int ToSrgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  const double encoded = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  // Clamps to 0..1 first, so out-of-range factors still give a byte; 1.0 maps to 255.
  return static_cast<int>(encoded * 255 + 0.5);
}

double SignedRoot(double value) {
  // Keeps the sign: -0.25 becomes -0.5.
  return std::copysign(std::sqrt(std::fabs(value)), value);
}

using SColour = std::array<double, 3>;  // linear red, green, blue

}  // namespace

std::string BlurHash(const SPixels& pixels, int componentsX, int componentsY) {
  // Counts above 9 could not fit the single size digit: (9-1)+(9-1)*9 = 80 is the largest value
  // below 83.
  if (pixels.width == 0 || pixels.height == 0 || componentsX < 1 || componentsX > 9 ||
      componentsY < 1 || componentsY > 9) {
    return {};
  }
  // Linear values once, rather than once per component.
  std::vector<SColour> linear(static_cast<std::size_t>(pixels.width) * pixels.height);
  std::array<double, 256> table{};
  for (int i = 0; i < 256; ++i) {
    table[static_cast<std::size_t>(i)] = ToLinear(i);
  }
  for (unsigned y = 0; y < pixels.height; ++y) {
    const std::uint8_t* row = pixels.Row(y);
    for (unsigned x = 0; x < pixels.width; ++x) {
      // channels sets the stride (3 or 4), but only the first three bytes are read.
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * pixels.channels;
      // Blue, green, red in memory.
      linear[static_cast<std::size_t>(y) * pixels.width + x] = {table[pixel[2]], table[pixel[1]],
                                                                table[pixel[0]]};
    }
  }
  const double pi = std::acos(-1.0);
  std::vector<SColour> factors;
  for (int j = 0; j < componentsY; ++j) {
    for (int i = 0; i < componentsX; ++i) {
      SColour sum{};
      for (unsigned y = 0; y < pixels.height; ++y) {
        const double basisY = std::cos(pi * j * y / pixels.height);
        for (unsigned x = 0; x < pixels.width; ++x) {
          const double basis = basisY * std::cos(pi * i * x / pixels.width);
          const SColour& colour = linear[static_cast<std::size_t>(y) * pixels.width + x];
          for (std::size_t c = 0; c < 3; ++c) {
            sum[c] += basis * colour[c];
          }
        }
      }
      // The first factor is a plain average; every other factor is doubled.
      const double scale =
          (i == 0 && j == 0 ? 1.0 : 2.0) / (static_cast<double>(pixels.width) * pixels.height);
      factors.push_back({sum[0] * scale, sum[1] * scale, sum[2] * scale});
    }
  }

  std::string hash;
  AppendBase83((componentsX - 1) + (componentsY - 1) * 9, 1, &hash);
  double largest = 0;
  // The bound covers only the detail factors; factor 0 is encoded separately.
  for (std::size_t k = 1; k < factors.size(); ++k) {
    for (const double value : factors[k]) {
      largest = std::max(largest, std::fabs(value));
    }
  }
  double bound = 1;
  if (factors.size() > 1) {
    // A largest value of 0.1 gives floor(16.6-0.5) = 16 and a bound of 17/166 ≈ 0.102, so scaled
    // factors stay near ±1.
    const int quantised = std::clamp(static_cast<int>(std::floor(largest * 166 - 0.5)), 0, 82);
    bound = (quantised + 1) / 166.0;
    AppendBase83(quantised, 1, &hash);
  } else {
    AppendBase83(0, 1, &hash);
  }
  const SColour& dc = factors.front();
  // A 24-bit colour fits in four digits, since 83^4 exceeds 2^24.
  AppendBase83((ToSrgb(dc[0]) << 16) + (ToSrgb(dc[1]) << 8) + ToSrgb(dc[2]), 4, &hash);
  for (std::size_t k = 1; k < factors.size(); ++k) {
    int value = 0;
    for (const double component : factors[k]) {
      const int quantised =
          std::clamp(static_cast<int>(std::floor(SignedRoot(component / bound) * 9 + 9.5)), 0, 18);
      // Three base-19 digits reach at most 6858, below 83^2 = 6889, so two characters suffice.
      value = value * 19 + quantised;
    }
    AppendBase83(value, 2, &hash);
  }
  return hash;
}

}  // namespace NImageHost
