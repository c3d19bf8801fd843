// The pixel steps between decoding and encoding: a standard 8-bit bitmap,
// transparency laid onto a background, resizing, and the depth and palette
// each target format takes.
#pragma once

#include <FreeImage.h>

#include <cstdint>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

// An 8-bit-per-channel bitmap (FIT_BITMAP), keeping alpha where there is
// one: 16-bit samples lose their low byte, float (HDR) images are tone-mapped.
// Null if FreeImage can't convert it.
CBitmap ToStandard(CBitmap bitmap);

// A standard bitmap with an alpha channel or a transparent palette entry.
bool HasTransparency(FIBITMAP* bitmap);

// bitmap laid onto background (0xRRGGBB), 24-bit; bitmap itself if it has no
// transparency.
CBitmap Flatten(CBitmap bitmap, std::uint32_t background);

// A standard bitmap resized to size with a Catmull-Rom filter. Large
// reductions average blocks of pixels first, down to about twice the size,
// which costs a fraction of filtering the whole source; alpha is
// premultiplied while filtering so that transparent pixels' colours don't
// bleed into the edges.
CBitmap Resize(CBitmap bitmap, SSize size);

// A standard bitmap as 24-bit colour, or 32-bit where it has transparency:
// what the encoders outside FreeImage take.
CBitmap ToRgb(CBitmap bitmap);

// A standard bitmap in a depth and palette the target accepts; transparency
// the target can't hold is laid onto background (GIF keeps a transparent
// entry for pixels under half opaque). Null if none fits.
CBitmap FitTarget(CBitmap bitmap, FREE_IMAGE_FORMAT target, std::uint32_t background);

}  // namespace NImageHost
