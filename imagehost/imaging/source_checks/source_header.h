// What a source's header says, read before any pixel is decoded, so that a
// small file claiming a huge image is refused cheaply and a large JPEG can be
// decoded at a reduced size.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "imagehost/imaging/image_size.h"

namespace NImageHost {

struct SSourceHeader {
  SSize stored;  // as the pixels are stored
  // The EXIF orientation (1..8) the JPEG decoder applies; 5..8 swap the
  // sides. 1 for every other format, which is decoded as stored.
  int orientation = 1;
  // GIF: the first frame covers only part of the canvas (gif_frame.h), so
  // it must be laid onto the canvas for the picture a viewer shows.
  bool partialFirstFrame = false;
  // The colour profile as the header carries it: FreeImage's JPEG decoder
  // drops it when it turns the pixels by their EXIF orientation.
  std::vector<BYTE> profile;

  SSize Upright() const { return orientation >= 5 ? SSize{stored.height, stored.width} : stored; }
};

// None if the header can't be read, or the format has no header-only mode.
std::optional<SSourceHeader> ReadSourceHeader(FREE_IMAGE_FORMAT format, FIMEMORY* stream,
                                              const std::vector<std::uint8_t>& bytes);

}  // namespace NImageHost
