// BlurHash: a picture's placeholder for lazy loading, as a short text a page
// can carry inline: the picture's first few cosine components, each quantised
// into base-83 characters.
//
// Thread-safe: a pure function of its pixels.
#pragma once

#include <string>

#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

// The BlurHash of pixels (3 or 4 channels; alpha is not read) with
// componentsX by componentsY components (each 1..9). Empty for an empty
// picture.
std::string BlurHash(const SPixels& pixels, int componentsX, int componentsY);

}  // namespace NImageHost
