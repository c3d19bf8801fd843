// The recipe's sharpening: an unsharp mask over a picture's pixels, in
// place. Thread-safety: no state between calls; calls on different pictures
// may run at once.
#pragma once

#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

// The sigmas a request may ask for, in pixels.
inline constexpr double kMinSharpenSigma = 0.3;
inline constexpr double kMaxSharpenSigma = 10;

// Sharpens pixels (3 or 4 channels) with an unsharp mask whose blur has
// sigma pixels. The mask works on luminance, so colours don't fringe: each
// pixel's detail (its luminance less the blurred luminance around it) is
// ignored up to a noise threshold, so flat areas and faint grain stay as
// they are, and amplified beyond it, within limits that keep a halo short
// of black and white. The same change goes to each colour channel; alpha is
// kept, and transparent pixels' colours don't count in the blur. False, with
// the pixels untouched, for another channel count or a sigma outside
// kMinSharpenSigma..kMaxSharpenSigma. Throws std::bad_alloc if a band of
// rows' scratch can't be had.
bool Sharpen(const SPixels& pixels, double sigma);

}  // namespace NImageHost
