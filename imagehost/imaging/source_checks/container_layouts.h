// The layouts of formats whose headers drive their decoders' allocations
// (TIFF's tile and strip sizes, PSD's channel count and sections, OpenEXR's
// header and data window): checked against the pixel limit and the file's
// length before any decoder, header-only pass included, sees them. See
// source_layout.h.
#pragma once

#include <cstdint>
#include <vector>

#include "imagehost/imaging/source_checks/layout_verdict.h"

namespace NImageHost {

// The first directory (the page converted): size, samples, tile size, and
// every strip or tile within the file. BigTIFF is left to the decoder.
ESourceLayout CheckTiffLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
// Size, channels and depth; the colour-mode, resources and layer sections
// and the image data within the file.
ESourceLayout CheckPsdLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
// The header's attributes up to their end, the data window and tile size,
// and a scan-line image's chunks within the file.
ESourceLayout CheckExrLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);

}  // namespace NImageHost
