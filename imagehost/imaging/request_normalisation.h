// NormaliseRequest: a request reduced to the one form every request for
// the same picture shares, so that they share one cache key. Values that
// can't change the answer are dropped or set to their defaults: a fit or a
// gravity that nothing uses, enlarge without a size, a background no pixel
// can show, a crop of the whole picture.
//
// Thread-safety: none needed; it touches only the request it is given.
#pragma once

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

// Idempotent: a normalised request is left as it is. Every value must be
// within the bounds the request parameters allow (request_parameters.h).
void NormaliseRequest(SImageRequest* request);

// Formats that keep an alpha channel whole, onto which nothing is
// composited; kAuto does, since it answers PNG for an image with alpha.
bool KeepsTransparency(EImageFormat format);

}  // namespace NImageHost
