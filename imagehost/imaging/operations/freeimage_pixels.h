// The pixel view of a FreeImage bitmap, for the recipe's operations.
// Thread-safety: as the bitmap's; the view aliases its pixels.
#pragma once

#include <FreeImage.h>

#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

// The pixels of a 24- or 32-bit standard bitmap (FIT_BITMAP), top row first
// (FreeImage stores the bottom row first, so the pitch is negative). Valid
// while the bitmap lives and keeps its size. An empty view (no channels) for
// a null bitmap or any other type or depth.
SPixels PixelsOf(FIBITMAP* bitmap);

}  // namespace NImageHost
