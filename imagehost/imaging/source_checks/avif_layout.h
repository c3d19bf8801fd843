// What an AVIF file's boxes say, read by this code before the decoder sees
// the file: every box must fit in the file (a file cut short ends inside
// one, usually the image data's), and the image's size comes from its
// spatial-extent properties ('ispe'), which are checked against the pixel
// bound before anything is decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "imagehost/imaging/image_size.h"
#include "imagehost/imaging/source_checks/layout_verdict.h"

namespace NImageHost {

struct SAvifLayout {
  ESourceLayout verdict = ESourceLayout::kTruncated;
  // The largest 'ispe' the file has (its image's, or its alpha's or a grid
  // cell's when larger); zero if it has none.
  SSize size{};
};

// kTruncated also for a file whose boxes break their own framing or that
// has no 'ispe' (no AVIF lacks one); kTooManyPixels for an 'ispe' above
// maxPixels.
SAvifLayout CheckAvifLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels);

}  // namespace NImageHost
