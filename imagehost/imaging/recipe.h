// SRecipe: what a request asks to be done to a picture between decoding
// and encoding, as an ordered list of operations: crop, trim, resize (with
// its fit and gravity), rotate and flip, blur, sharpen, pad. Each operation
// lives in operations/ with its own tests; this file holds their order
// (the table in recipe.cpp) and the plan made before any pixel is decoded.
//
// Thread-safe: a recipe is a value; applying it touches only its bitmap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

// The plan, from the upright source's size alone.
struct SRecipe {
  SSize upright;  // the source's size once turned by its EXIF orientation
  SRect crop;     // the part of it crop= keeps: all of it without one
  // The size the whole upright source is needed at: what a decoder that
  // shrinks on load aims for. The source's own size when trimming, whose
  // cut the pixels decide.
  SSize decodeTarget;
  // The answer's size; with trim, the size planned without it (the pixels
  // may change it, and are checked again then).
  SSize answer;
  // Part of the answer's canvas is a pad's, not the picture.
  bool padsCanvas = false;
};

// The recipe for a source of upright size; none if crop= names no part of
// it.
std::optional<SRecipe> PlanRecipe(SSize upright, const SImageRequest& request);

struct SRecipeOutcome {
  CBitmap bitmap;
  EConversionError error = EConversionError::kNone;
  std::string message;  // for the client when error is set
};

// Applies recipe to a standard bitmap (pixel_shaping.h) of the upright
// source, decoded at its full size or reduced on load. A pad's canvas is
// background (0xRRGGBB), or transparent where transparentCanvas. The answer
// is checked against the limits' output bound again where the pixels
// changed the plan.
SRecipeOutcome ApplyRecipe(CBitmap bitmap, const SRecipe& recipe, const SImageRequest& request,
                           std::uint32_t background, bool transparentCanvas,
                           const SConversionLimits& limits);

}  // namespace NImageHost
