// BMP read by our own code where FreeImage's loader refuses valid files:
// every info header longer than the 40-byte one (the V4 and V5 headers
// that graphics tools write by default), 16- and 32-bit pixels laid out by
// bit masks (RGB565, an alpha mask), and run-length codes that end the last
// row before the end-of-bitmap code. FreeImage keeps the rest: OS/2
// bitmaps and the plain 40-byte uncompressed ones it reads well.
//
// Every header field is checked against the file before anything is
// allocated; a file that breaks a rule decodes to nothing, with a damage
// message through CLibraryMessages saying which. Thread-safe: no state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/source_checks/source_header.h"

namespace NImageHost {

// Whether bytes are a BMP this reader decodes rather than FreeImage: a
// Windows info header (40, 52, 56, 108 or 124 bytes) that is longer than
// 40 bytes or whose pixels are run-length coded or laid out by bit masks.
bool DecodesBmpItself(const std::vector<std::uint8_t>& bytes);

// The size from the header; none (with a damage message) if the header
// breaks a rule or the pixels it describes are not all in the file.
std::optional<SSourceHeader> ReadBmpHeader(const std::vector<std::uint8_t>& bytes);

// The picture as 24-bit BGR, or 32-bit BGRA when the file has an alpha mask
// and not every pixel's alpha is zero (writers that fill the fourth byte
// with zeros mean an opaque picture). Pixels that run-length codes skip are
// black. Null (with a damage message) if the file breaks a rule, has more
// than maxPixels pixels, or the bitmap can't be allocated.
CBitmap DecodeBmp(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);

}  // namespace NImageHost
