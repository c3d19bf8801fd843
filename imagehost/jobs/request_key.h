// SRequestKey: one image request as the server names it. The request
// parser (requests/image_request.h) makes it once from the target; the
// handler, the conversion flights and the module's hook chain carry it as
// it is, so that none of them splits the target or builds the key again.
// It lives here, below the chain and above the conversion it names.
#pragma once

#include <string>

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

struct SRequestKey {
  std::string path;     // the target's path, as sent (still percent-encoded)
  std::string query;    // the target after '?', as sent; empty without one
  SImageRequest image;  // what to convert, normalised
  // The module's cache key: NormalisedRequest(image) as 16-bit text. Two
  // targets that ask for the same image have the same text.
  std::u16string text;
};

}  // namespace NImageHost
