// The geometry of a resize: which part of a picture is kept, the size it is
// scaled to, and where it lies on the answer's canvas, from width, height,
// fit, gravity, focus and enlarge. Pure arithmetic on sizes; the pixels are
// moved by the recipe (recipe.h).
//
// Width and height name the answer's sides after rotation, and gravity the
// answer's own directions; the picture is resized before it is rotated and
// flipped, so the plan is made in the picture's frame before both.
#pragma once

#include <cstdint>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

struct SResizePlan {
  // The part of the picture kept, in its pixels: all of it but for a cover,
  // which cuts what overflows the box.
  SRect cut;
  // The cut's position is the pixels' to choose (gravity smart): cut.x and
  // cut.y hold the centre's until then.
  bool cutBySmart = false;
  SSize scaled;  // the cut's size once resized
  // The answer's size and where the resized picture lies on it, in the
  // answer's frame (after rotation): scaled, at 0,0, but for a pad.
  SSize canvas;
  std::uint64_t offsetX = 0;
  std::uint64_t offsetY = 0;
};

// picture: the size of what is resized (after crop and trim), before
// rotation. focusX, focusY: the focal point in that picture's pixels, used
// for gravity focus.
SResizePlan PlanResize(SSize picture, const SImageRequest& request, double focusX, double focusY);

// True if rotate turns the picture a quarter, so that its width becomes the
// answer's height.
constexpr bool SwapsSides(int rotate) {
  return rotate == 90 || rotate == 270;
}

// gravity, named in the answer's frame, as seen in the picture's frame
// before a clockwise rotation by rotate and then flip. Smart, focus and
// centre are the same in both.
EGravity GravityBeforeTurning(EGravity gravity, int rotate, EFlip flip);

}  // namespace NImageHost
