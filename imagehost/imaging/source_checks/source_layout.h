// What a source's own header says about the data that must follow it and
// the memory its decoder will take, checked by this code before any decoder
// runs. A file shorter than its header says is refused (decoders would fill
// the missing pixels with black and call it an image); a header whose
// layout asks the decoder for more memory than an image within the pixel
// limit needs (huge TIFF tiles, a PSD of thousands of channels) is refused
// before the decoder allocates it, in its header-only pass too.
//
// Formats, or parts of them, whose data has no size known in advance are
// not judged here. PNG, JPEG, GIF, TIFF, WebP and text PNM decoders report
// a truncated file themselves (the tests check that); what else a decoder
// makes of a hostile file is for the conversion's memory and time bounds.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <vector>

#include "imagehost/imaging/source_checks/layout_verdict.h"

namespace NImageHost {

ESourceLayout CheckSourceLayout(FREE_IMAGE_FORMAT format, const std::vector<std::uint8_t>& bytes,
                                std::uint64_t maxPixels);

}  // namespace NImageHost
