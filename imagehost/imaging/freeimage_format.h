// FreeImage's number for each format the server converts to; FIF_UNKNOWN for
// those FreeImage doesn't write (answer_formats.h).
#pragma once

#include <FreeImage.h>

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

FREE_IMAGE_FORMAT ToFreeImage(EImageFormat format);

}  // namespace NImageHost
