// The rectangle a request's crop=x,y,w,h names on a picture: edges in
// pixels or in fractions of the picture's sides, clipped to the picture.
#pragma once

#include <optional>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

// region on a picture of size picture, clipped to it; none if nothing of it
// lies on the picture.
std::optional<SRect> CropRect(SSize picture, const SCropRegion& region);

}  // namespace NImageHost
