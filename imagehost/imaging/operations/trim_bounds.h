// The recipe's trim: the part of a picture left when borders of one colour
// are cut away. Thread-safety: reads the pixels only; no state.
#pragma once

#include <optional>

#include "imagehost/imaging/image_size.h"
#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

// The smallest rectangle holding every pixel that is not the border's. The
// border's colour is the top-left pixel's; a pixel is the border's where
// every channel (alpha too, where there is one) is within threshold of it,
// and on a picture with alpha every fully transparent pixel is. threshold is
// taken within 0..255 (0: the same colour only). None where every pixel is
// the border's, or for an empty picture or one of another channel count
// than 3 or 4: the caller keeps the picture whole.
std::optional<SRect> TrimBounds(const SPixels& pixels, int threshold);

}  // namespace NImageHost
