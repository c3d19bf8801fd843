// JPEG read through libjpeg directly rather than through FreeImage's loader,
// which decodes a progressive file's every scan once just to report its
// header (and once more for the pixels), and decodes EXIF and JFIF
// thumbnails at whatever size they claim. Here the header costs only its
// markers, thumbnails are never decoded, and the pixels are decoded once, at
// the smallest power-of-two reduction that leaves the resize twice the
// target's size to filter (at 1/8, a progressive file without its AC
// scans, which that size does not use).
//
// libjpeg's errors and warnings go to CLibraryMessages as damage (a
// truncated file is a warning to libjpeg, which pads the picture with grey);
// nothing reaches stderr. Thread-safe: every call has its own decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/source_checks/source_header.h"

namespace NImageHost {

// The size, EXIF orientation and colour profile from the JPEG's markers;
// none if libjpeg can't read them (a damage message says why).
std::optional<SSourceHeader> ReadJpegHeader(const std::vector<std::uint8_t>& bytes);

// The eighths of its size (1, 2, 4 or 8) at which a JPEG of header's size is
// decoded for an upright result of target's size: the smallest that still
// gives at least twice target's pixels on each side, so that the filter
// that follows reduces by two or more and smooths the block averaging of
// the reduced decode.
unsigned JpegScaleEighths(const SSourceHeader& header, SSize target);

// The picture turned upright by header's orientation, decoded at
// JpegScaleEighths: 24-bit BGR (CMYK and YCCK converted as Adobe writes
// them, inverted) or 8-bit grey. Null if libjpeg failed or warned, with a
// damage message, or if the bitmap can't be allocated.
CBitmap DecodeJpeg(const std::vector<std::uint8_t>& bytes, const SSourceHeader& header,
                   SSize target);

}  // namespace NImageHost
