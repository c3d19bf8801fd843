// The small sigmas' Gaussian blur: rows convolved with the sampled Gaussian,
// in 16-bit fixed point. Thread-safety: no state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "imagehost/imaging/operations/blur_rows.h"

namespace NImageHost {

// The kernel cut at three sigmas, folded about its centre: a sample's
// result is the sum over k of the high 16 bits of (sample k before + sample
// k after) x weights[k], the centre's sample counted twice. Dropping the low
// bits loses under a unit a tap, about half a unit on average, so the
// weights sum to 32768 and a unit a tap more, which makes that up at half
// scale and keeps a sample of 0 at 0 (a transparent pixel's premultiplied
// colour stays nothing).
struct SGaussianTaps {
  std::vector<std::uint16_t> weights;  // radius + 1 of them
  unsigned Radius() const { return static_cast<unsigned>(weights.size()) - 1; }
};
SGaussianTaps GaussianTaps(double sigma);

// The largest radius with which a flat picture stays flat: each pass is
// then off by less than radius + 1 units either way, and the two passes
// together by less than half a level (64 units).
inline constexpr unsigned kMaxTapRadius = 30;

// BlurRows (blur_rows.h) with taps of at most kMaxTapRadius. Scratch: up to
// 2 x radius + 3 rows of samples.
void BlurRowsWithTaps(CSampleRows& rows, const SSampleShape& shape, const SGaussianTaps& taps);

}  // namespace NImageHost
