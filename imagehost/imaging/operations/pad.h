// A picture laid on a larger canvas of one colour: the pad of fit=pad.
#pragma once

#include <cstdint>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

// A 24- or 32-bit bitmap laid at offsetX, offsetY (from the top left) on a
// canvas of size canvas, filled with colour (0xRRGGBB) or, where transparent,
// with transparent pixels, which makes the result 32-bit. Null if out of
// memory or the bitmap doesn't fit.
CBitmap PadOnto(CBitmap bitmap, SSize canvas, std::uint64_t offsetX, std::uint64_t offsetY,
                std::uint32_t colour, bool transparent);

}  // namespace NImageHost
