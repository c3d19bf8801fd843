// The format a source is in, told by this code from the source's first
// bytes, before any of FreeImage's decoders (or their probes) has seen them,
// so that a format the server does not read is refused by name and no
// disabled decoder is needed to recognise it.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <vector>

#include "imagehost/source_formats.h"

namespace NImageHost {

// The format whose signature the bytes start with, allowed or not. A few
// formats have none (TGA without its footer, CUT, camera raw): those are
// recognised only when allowed, by their decoder's own probe. FIF_UNKNOWN if nothing matches.
FREE_IMAGE_FORMAT SourceFormatFromSignature(const std::vector<std::uint8_t>& bytes,
                                            const CSourceFormats& allowed);

}  // namespace NImageHost
