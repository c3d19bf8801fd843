// The scans a progressive JPEG's 1/8-size decode needs. At that size libjpeg
// makes each pixel from its block's DC coefficient alone, yet it decodes
// every scan first, and in a progressive file the AC scans are most of the
// data and most of the decoding time. A copy of the file without them
// decodes at 1/8 to the same pixels (with block smoothing off, which would
// otherwise guess the missing AC coefficients). Only at 1/8: an AC
// refinement scan is read against the coefficients that the earlier scans of
// its band made nonzero, so no AC scan can be left out while any AC
// coefficient is still used.
#pragma once

#include <cstdint>
#include <vector>

namespace NImageHost {

// jpeg with its AC scans (those whose spectral selection starts above 0)
// left out; empty if jpeg is not a progressive Huffman JPEG whose every
// marker segment and scan lies whole within it up to its EOI, so that a
// truncated or malformed file is left for libjpeg to decode and report.
std::vector<std::uint8_t> WithoutAcScans(const std::vector<std::uint8_t>& jpeg);

}  // namespace NImageHost
