// Whether a worker's encoded image starts as an image of the format asked
// for does: the server checks it before anything (FreeImage's probes, the
// module's cache) reads the bytes as an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

// True if data starts with the signature of format, or with that of any
// format the server encodes when none was asked for (the source's own).
bool StartsAsFormat(const std::uint8_t* data, std::size_t size, std::optional<EImageFormat> format);

}  // namespace NImageHost
