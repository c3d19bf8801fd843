// The info answer (format=json): what a source is and what a request would
// make of it, as a small JSON object, in place of a picture:
//
//   {"source":{"width":2040,"height":1275,"format":"JPEG","orientation":1,
//    "alpha":false,"profile":true},"answer":{"width":320,"height":200},
//    "blurhash":"L142*F?ZHuXS-?kXIBxa-XxaR$WF"}
//
// The source's sides are as it is shown, after its EXIF orientation; the
// answer's are those the same request in a picture format would have; the
// BlurHash is that answer's placeholder.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

// Every info answer begins so, which is how its bytes are told from a
// picture's (answer_formats.h).
inline constexpr std::string_view kInfoAnswerPrefix = "{\"source\":{";

struct SInfoFacts {
  SSize source;
  std::string format;  // the source format's display name: "JPEG", "PNG", ...
  int orientation = 1;
  bool alpha = false;
  bool profile = false;
  SSize answer;
  std::string blurhash;
};

std::string InfoAnswerText(const SInfoFacts& facts);

// The BlurHash of a standard bitmap (pixel_shaping.h), made from a copy at
// most 32 pixels a side, with 4 components along its longer side and 3
// along the shorter. Empty if the copy can't be made.
std::string PlaceholderOf(FIBITMAP* bitmap);

}  // namespace NImageHost
