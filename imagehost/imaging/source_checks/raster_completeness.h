// Whether the pixel data a raster format's header announces is all there,
// for formats whose decoders fill what is missing with black instead of
// failing; and whether the header's size is within the pixel limit, checked
// first so that no size computed here can overflow. See source_layout.h.
#pragma once

#include <cstdint>
#include <vector>

#include "imagehost/imaging/source_checks/layout_verdict.h"

namespace NImageHost {

// Uncompressed and run-length (RLE8, RLE4) BMP; an OS/2 bitmap array and
// JPEG or PNG inside a BMP are left to the decoder.
ESourceLayout CheckBmpData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
// PBM, PGM and PPM, text and binary, and PFM.
ESourceLayout CheckPortableData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
ESourceLayout CheckPcxData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
ESourceLayout CheckRasData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
ESourceLayout CheckTgaData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);
// Every icon the directory lists within the file.
ESourceLayout CheckIcoData(const std::vector<std::uint8_t>& bytes);
// The first frame's image data up to its terminating block.
ESourceLayout CheckGifData(const std::vector<std::uint8_t>& bytes);

}  // namespace NImageHost
