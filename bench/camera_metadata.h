// The metadata a camera and a photo editor leave in a JPEG, for the
// thumbnail benchmarks: an EXIF block as cameras write it (make, model,
// dates, exposure, and a small JPEG thumbnail of the picture in IFD1) and an
// XMP packet as editors write it (a few kilobytes of RDF). Decoders parse
// both on every read, so a benchmark source without them flatters the
// conversion.
#pragma once

#include <cstdint>
#include <vector>

namespace NQuarvo::NBench {

// jpeg with an APP1 EXIF segment (carrying thumbnail, itself a JPEG) and an
// APP1 XMP segment inserted after its SOI and JFIF marker; empty if jpeg does
// not start like a JPEG or the thumbnail does not fit in one segment.
std::vector<std::uint8_t> WithCameraMetadata(const std::vector<std::uint8_t>& jpeg,
                                             const std::vector<std::uint8_t>& thumbnail,
                                             unsigned width, unsigned height);

}  // namespace NQuarvo::NBench
