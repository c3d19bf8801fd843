// The recipe's blur: a Gaussian over a picture's pixels, in place.
// Thread-safety: no state between calls; calls on different pictures may run
// at once.
#pragma once

#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

// The sigmas a request may ask for, in pixels.
inline constexpr double kMinGaussianSigma = 0.3;
inline constexpr double kMaxGaussianSigma = 100;

// Blurs pixels (3 or 4 channels) with a Gaussian of sigma pixels, the edge
// pixels extended beyond the picture. Colour is blurred premultiplied by
// alpha, so a transparent pixel's colour never shows in its neighbours; a
// pixel that ends fully transparent is transparent black. False, with the
// pixels untouched, for another channel count or a sigma outside
// kMinGaussianSigma..kMaxGaussianSigma. Throws std::bad_alloc if a band of
// rows' scratch can't be had.
bool GaussianBlur(const SPixels& pixels, double sigma);

}  // namespace NImageHost
