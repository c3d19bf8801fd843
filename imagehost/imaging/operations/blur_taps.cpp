#include "imagehost/imaging/operations/blur_taps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "imagehost/imaging/operations/scratch_buffer.h"

namespace NImageHost {
namespace {

// The loops below are written for the vectoriser (imagehost/CMakeLists.txt
// builds this file at -O3): plain element loops over unaliased rows, with
// the product's high half written as the shift the vectoriser turns into
// one multiply-high instruction.
std::uint16_t MulHigh(unsigned sample, unsigned weight) {
  return static_cast<std::uint16_t>((sample * weight) >> 16);
}

void FirstTap(std::uint16_t* __restrict out, const std::uint16_t* __restrict low,
              const std::uint16_t* __restrict high, unsigned weight, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = MulHigh(static_cast<std::uint16_t>(low[i] + high[i]), weight);
  }
}

void NextTap(std::uint16_t* __restrict out, const std::uint16_t* __restrict low,
             const std::uint16_t* __restrict high, unsigned weight, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>(
        out[i] + MulHigh(static_cast<std::uint16_t>(low[i] + high[i]), weight));
  }
}

// Four taps at once, which saves three loads and stores of each sum.
void NextFourTaps(std::uint16_t* __restrict out, const std::uint16_t* const* __restrict low,
                  const std::uint16_t* const* __restrict high, const std::uint16_t* weights,
                  std::size_t count) {
  const std::uint16_t* __restrict low0 = low[0];
  const std::uint16_t* __restrict low1 = low[1];
  const std::uint16_t* __restrict low2 = low[2];
  const std::uint16_t* __restrict low3 = low[3];
  const std::uint16_t* __restrict high0 = high[0];
  const std::uint16_t* __restrict high1 = high[1];
  const std::uint16_t* __restrict high2 = high[2];
  const std::uint16_t* __restrict high3 = high[3];
  const unsigned weight0 = weights[0];
  const unsigned weight1 = weights[1];
  const unsigned weight2 = weights[2];
  const unsigned weight3 = weights[3];
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>(
        out[i] + MulHigh(static_cast<std::uint16_t>(low0[i] + high0[i]), weight0) +
        MulHigh(static_cast<std::uint16_t>(low1[i] + high1[i]), weight1) +
        MulHigh(static_cast<std::uint16_t>(low2[i] + high2[i]), weight2) +
        MulHigh(static_cast<std::uint16_t>(low3[i] + high3[i]), weight3));
  }
}

// Samples a chunk's taps go over while its sums stay in the first-level
// cache.
constexpr std::size_t kChunk = 2048;

// out[i] = the taps' sum over low[k][i] + high[k][i], for i < count.
void ApplyTaps(std::uint16_t* out, const std::uint16_t* const* low,
               const std::uint16_t* const* high, const SGaussianTaps& taps, std::size_t count) {
  const unsigned radius = taps.Radius();
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t length = std::min(kChunk, count - start);
    FirstTap(out + start, low[0] + start, high[0] + start, taps.weights[0], length);
    unsigned k = 1;
    for (; k + 4 <= radius + 1; k += 4) {
      const std::uint16_t* lows[4] = {low[k] + start, low[k + 1] + start, low[k + 2] + start,
                                      low[k + 3] + start};
      const std::uint16_t* highs[4] = {high[k] + start, high[k + 1] + start, high[k + 2] + start,
                                       high[k + 3] + start};
      NextFourTaps(out + start, lows, highs, taps.weights.data() + k, length);
    }
    for (; k <= radius; ++k) {
      NextTap(out + start, low[k] + start, high[k] + start, taps.weights[k], length);
    }
  }
}

void ClampToMax(std::uint16_t* row, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    row[i] = std::min(row[i], kMaxSample);
  }
}

}  // namespace

SGaussianTaps GaussianTaps(double sigma) {
  sigma = std::clamp(sigma, kMinBlurSigma, kMaxBlurSigma);
  const auto radius = std::clamp(static_cast<unsigned>(std::ceil(3 * sigma)), 1u, kMaxTapRadius);
  std::vector<double> gauss(radius + 1);
  for (unsigned k = 0; k <= radius; ++k) {
    gauss[k] = std::exp(-0.5 * k * k / (sigma * sigma));
  }
  const double total = 2 * std::accumulate(gauss.begin(), gauss.end(), 0.0) - gauss[0];
  const unsigned weightSum = 32768 + radius + 1;
  SGaussianTaps taps;
  taps.weights.push_back(0);  // the centre's, set below from the rest
  unsigned sum = 0;
  for (unsigned k = 1; k <= radius; ++k) {
    const auto weight = static_cast<std::uint16_t>(std::lround(2 * weightSum * gauss[k] / total));
    if (weight == 0) {
      break;  // the tail beyond is as small
    }
    taps.weights.push_back(weight);
    sum += weight;
  }
  // The centre's rounding takes up the others', so the weights sum exactly.
  taps.weights[0] = static_cast<std::uint16_t>(weightSum - sum);
  return taps;
}

void BlurRowsWithTaps(CSampleRows& rows, const SSampleShape& shape, const SGaussianTaps& taps) {
  const unsigned radius = taps.Radius();
  const std::size_t count = std::size_t{shape.width} * shape.channels;
  const std::size_t pad = std::size_t{radius} * shape.channels;
  // The ring holds the source rows within radius of the row being made, row
  // s at s % ringRows; middle is the vertical pass's row with room for the
  // edge pixels extended on both sides.
  const unsigned ringRows = std::min(2 * radius + 1, shape.height);
  auto ring = UninitialisedScratch<std::uint16_t>(count * ringRows);
  auto middle = UninitialisedScratch<std::uint16_t>(count + 2 * pad);
  auto out = UninitialisedScratch<std::uint16_t>(count);
  std::vector<const std::uint16_t*> low(radius + 1);
  std::vector<const std::uint16_t*> high(radius + 1);
  const unsigned last = shape.height - 1;
  const auto sourceRow = [&](unsigned y) { return ring.get() + (y % ringRows) * count; };

  unsigned loaded = 0;
  for (unsigned y = 0; y < shape.height; ++y) {
    for (; loaded <= std::min(last, y + radius); ++loaded) {
      rows.Load(loaded, sourceRow(loaded));
    }
    for (unsigned k = 0; k <= radius; ++k) {
      low[k] = sourceRow(k > y ? 0 : y - k);
      high[k] = sourceRow(std::min(last, y + k));
    }
    std::uint16_t* centre = middle.get() + pad;
    ApplyTaps(centre, low.data(), high.data(), taps, count);
    ExtendRow(centre, shape.width, shape.channels, radius);
    for (unsigned k = 0; k <= radius; ++k) {
      low[k] = centre - std::size_t{k} * shape.channels;
      high[k] = centre + std::size_t{k} * shape.channels;
    }
    ApplyTaps(out.get(), low.data(), high.data(), taps, count);
    ClampToMax(out.get(), count);
    rows.Store(y, out.get());
  }
}

}  // namespace NImageHost
