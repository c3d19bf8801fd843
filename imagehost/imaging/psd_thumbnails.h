// PSD's embedded thumbnails, hidden from the decoder. FreeImage's PSD
// decoder decodes the JPEG thumbnail a file's image resources carry, at
// whatever size that JPEG claims and in its header-only pass too, and has
// no flag to skip it; the thumbnail is never used here. So its resource is
// renumbered, in a copy handed to the decoder, to a number decoders skip.
#pragma once

#include <cstdint>
#include <vector>

namespace NImageHost {

// The PSD with its thumbnail resources renumbered; empty if it has none
// (the source is then handed over as it is). A malformed resource section
// is left as it is, for the decoder to judge.
std::vector<std::uint8_t> PsdWithoutThumbnails(const std::vector<std::uint8_t>& psd);

}  // namespace NImageHost
