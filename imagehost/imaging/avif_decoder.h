// Decoding an AVIF image with libavif (its dav1d decoder) into a FreeImage
// bitmap, so that the rest of the pipeline treats it as any other source.
//
// Thread-safe: each call makes and releases its own decoder. The file is
// untrusted: the decoder is told the pixel bound before it allocates a
// plane, and a file that ends early or breaks its boxes' rules decodes to
// nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"

namespace NImageHost {

// The first image of an AVIF file as 8 bits per channel: 32-bit when it has
// alpha, 24-bit otherwise, with its ICC profile attached, turned and
// mirrored as its irot and imir properties say. A clean aperture (clap) is
// not applied. Null if the file is damaged, truncated, or has more than
// maxPixels pixels.
CBitmap DecodeAvif(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);

}  // namespace NImageHost
