// Quarter turns and mirrors of a bitmap, exact (no resampling).
#pragma once

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/imaging/freeimage_bitmap.h"

namespace NImageHost {

// bitmap turned clockwise by rotate (0, 90, 180 or 270 degrees), then
// mirrored by flip. Null if FreeImage can't turn its depth.
CBitmap Turn(CBitmap bitmap, int rotate, EFlip flip);

}  // namespace NImageHost
