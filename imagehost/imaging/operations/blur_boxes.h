// The large sigmas' Gaussian blur: three box blurs in each direction, whose
// cost per sample doesn't grow with sigma. Thread-safety: no state between
// calls.
#pragma once

#include <array>

#include "imagehost/imaging/operations/blur_rows.h"

namespace NImageHost {

// The radii of three boxes (widths 2r + 1, differing by at most two) whose
// variances sum to about sigma squared: the first boxes the narrower.
std::array<unsigned, 3> BoxRadii(double sigma);

// BlurRows (blur_rows.h) with three boxes of each radius in turn. The edge
// pixels are extended before the first box, so the result is the boxes'
// kernel applied to the extended picture, as a single kernel would be.
// Scratch: about 2 x (sum of the radii) + 12 rows of samples.
void BlurRowsWithBoxes(CSampleRows& rows, const SSampleShape& shape,
                       const std::array<unsigned, 3>& radii);

}  // namespace NImageHost
