// The recipe's smart crop: where to cut a picture so that the cut keeps its
// most interesting part. Thread-safety: reads the pixels only; no state.
#pragma once

#include <cstdint>
#include <optional>

#include "imagehost/imaging/image_size.h"
#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

// The cut of width x height (each taken within 1..the picture's side) whose
// pixels hold the most visual interest: edges (changes of luminance),
// saturated colour and skin tones, on transparent pixels none. Interest is
// scored on a copy shrunk to at most kAttentionSide pixels a side, so the
// cost hardly grows with the picture. Among equally interesting cuts the one
// nearest the middle wins; where no cut is more interesting than another
// (a featureless picture), the cut is the middle one.
// None for an empty picture or one of another channel count than 3 or 4.
inline constexpr unsigned kAttentionSide = 256;
std::optional<SRect> AttentionCut(const SPixels& pixels, std::uint64_t width, std::uint64_t height);

}  // namespace NImageHost
