/*
 * Works out a resize's geometry from a request. PlanResize swaps the box's sides for a quarter
 * turn, then, by fit, plans a cover's cut (PlanCover), a stretch, or a scale that keeps the shape,
 * and last the canvas and offsets of a pad. Gravities pass between the answer's frame and the
 * picture's as a direction with components -1..1, which GravityBeforeTurning turns back through
 * flip and rotation. Scaled rounds each derived length and keeps it at least one pixel.
 */
#include "imagehost/imaging/operations/resize_plan.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace NImageHost {
namespace {

// A gravity as a direction: -1 towards left or top, 1 towards right or
// bottom, 0 in the middle.
struct SDirection {
  int x;
  int y;
};

// Smart, focus and centre have no direction: (0, 0).
SDirection DirectionOf(EGravity gravity) {
  switch (gravity) {
    case EGravity::kNorth:
      return {0, -1};
    case EGravity::kNorthEast:
      return {1, -1};
    case EGravity::kEast:
      return {1, 0};
    case EGravity::kSouthEast:
      return {1, 1};
    case EGravity::kSouth:
      return {0, 1};
    case EGravity::kSouthWest:
      return {-1, 1};
    case EGravity::kWest:
      return {-1, 0};
    case EGravity::kNorthWest:
      return {-1, -1};
    case EGravity::kCentre:
    case EGravity::kSmart:
    case EGravity::kFocus:
      break;
  }
  return {0, 0};
}

EGravity GravityOf(SDirection direction) {
  static constexpr EGravity kByDirection[3][3] = {
      {EGravity::kNorthWest, EGravity::kNorth, EGravity::kNorthEast},
      {EGravity::kWest, EGravity::kCentre, EGravity::kEast},
      {EGravity::kSouthWest, EGravity::kSouth, EGravity::kSouthEast}};
  // Each component must be -1, 0 or 1; (0, 0) gives kCentre.
  return kByDirection[direction.y + 1][direction.x + 1];
}

// Where a length of part lies within whole, placed by direction.
std::uint64_t Place(std::uint64_t whole, std::uint64_t part, int direction) {
  // room is 0 where part is as long as whole or longer, so the subtraction never wraps. Place(100,
  // 50, 0) is 25.
  const std::uint64_t room = whole - std::min(whole, part);
  return direction < 0 ? 0 : direction > 0 ? room : room / 2;
}

std::uint64_t Scaled(std::uint64_t length, double scale, std::uint64_t most) {
  const auto rounded =
      static_cast<std::uint64_t>(std::llround(static_cast<double>(length) * scale));
  // Rounds to nearest and clamps to 1..most, with a most of 0 taken as 1: 2 x 0.025 = 0.05 rounds
  // to 0 and comes out 1.
  return std::clamp<std::uint64_t>(rounded, 1, std::max<std::uint64_t>(1, most));
}

// The cut of a cover: the box's shape, as large as the picture allows.
void PlanCover(SSize picture, SSize box, const SImageRequest& request, EGravity gravity,
               double focusX, double focusY, SResizePlan* plan) {
  // The larger ratio covers the box on both sides. 400x200 into 100x100: max(0.25, 0.5) = 0.5, so
  // the cut is 100 / 0.5 = 200 square.
  const double scale =
      std::max(static_cast<double>(box.width) / static_cast<double>(picture.width),
               static_cast<double>(box.height) / static_cast<double>(picture.height));
  // Scaled's cap keeps the cut within the picture, so roomX and roomY below can't wrap.
  plan->cut.width = Scaled(box.width, 1.0 / scale, picture.width);
  plan->cut.height = Scaled(box.height, 1.0 / scale, picture.height);
  // Without enlarging, a box larger than the picture shrinks to it,
  // keeping its shape.
  plan->scaled = request.enlarge || scale <= 1.0 ? box : SSize{plan->cut.width, plan->cut.height};
  const std::uint64_t roomX = picture.width - plan->cut.width;
  const std::uint64_t roomY = picture.height - plan->cut.height;
  if (gravity == EGravity::kFocus) {
    const auto around = [](double point, std::uint64_t length, std::uint64_t room) {
      // The cut starts half its length before the point, clamped to 0..room: focus x 120 with a
      // 200 cut gives 20; 350 gives 250, clamped to a room of 200.
      const double start = std::round(point - static_cast<double>(length) / 2.0);
      return static_cast<std::uint64_t>(std::clamp(start, 0.0, static_cast<double>(room)));
    };
    plan->cut.x = around(focusX, plan->cut.width, roomX);
    plan->cut.y = around(focusY, plan->cut.height, roomY);
    // Focus never leaves the position to the pixels.
    return;
  }
  const SDirection direction = DirectionOf(gravity);
  plan->cut.x = Place(picture.width, plan->cut.width, direction.x);
  plan->cut.y = Place(picture.height, plan->cut.height, direction.y);
  // For smart, DirectionOf gives (0, 0), so cut.x and cut.y hold the centred position; with no
  // room either way there is nothing to choose.
  plan->cutBySmart = gravity == EGravity::kSmart && (roomX != 0 || roomY != 0);
}

}  // namespace

// The answer is rotated and then flipped, so the flip is undone first and the rotation after it.
// rotate is taken in steps of 90; 0 or less turns nothing.
EGravity GravityBeforeTurning(EGravity gravity, int rotate, EFlip flip) {
  SDirection direction = DirectionOf(gravity);
  // Centre, smart and focus come back as they are.
  if (direction.x == 0 && direction.y == 0) {
    return gravity;
  }
  if (flip == EFlip::kHorizontal || flip == EFlip::kBoth) {
    direction.x = -direction.x;
  }
  if (flip == EFlip::kVertical || flip == EFlip::kBoth) {
    direction.y = -direction.y;
  }
  // Undoing a clockwise quarter turn is a counter-clockwise one: with y
  // pointing down, (x, y) becomes (y, -x).
  for (int turned = 0; turned < rotate; turned += 90) {
    // North (0, -1) under a 90 turn becomes (-1, 0), West.
    direction = {direction.y, -direction.x};
  }
  return GravityOf(direction);
}

SResizePlan PlanResize(SSize picture, const SImageRequest& request, double focusX, double focusY) {
  SResizePlan plan;
  // By default the whole picture is kept at its own size.
  plan.cut = {0, 0, picture.width, picture.height};
  plan.scaled = picture;
  // The request's width and height name the answer after rotation; for a quarter turn they swap
  // into the picture's frame.
  const bool swap = SwapsSides(request.rotate);
  const std::optional<int> boxWidth = swap ? request.height : request.width;
  const std::optional<int> boxHeight = swap ? request.width : request.height;
  // A scale of 0 stands for a missing side and is read only where that side is present.
  const double widthScale =
      boxWidth ? static_cast<double>(*boxWidth) / static_cast<double>(picture.width) : 0.0;
  const double heightScale =
      boxHeight ? static_cast<double>(*boxHeight) / static_cast<double>(picture.height) : 0.0;

  if (boxWidth && boxHeight) {
    const SSize box{static_cast<std::uint64_t>(*boxWidth), static_cast<std::uint64_t>(*boxHeight)};
    // A request without fit is planned as a cover.
    const EFit fit = request.fit.value_or(EFit::kCover);
    if (fit == EFit::kCover) {
      PlanCover(picture, box, request,
                GravityBeforeTurning(request.gravity, request.rotate, request.flip), focusX, focusY,
                &plan);
    } else if (fit == EFit::kFill) {
      // Each side is stretched on its own; without enlarge each is capped at the picture's: 50x25
      // asked as 100x10 gives 50x10.
      plan.scaled = request.enlarge ? box
                                    : SSize{std::min(box.width, picture.width),
                                            std::min(box.height, picture.height)};
    } else {
      // Contain and pad take the smaller ratio, so the picture fits inside the box on both sides.
      double scale = std::min(widthScale, heightScale);
      if (!request.enlarge) {
        scale = std::min(scale, 1.0);
      }
      // The side that limits the scale comes out exact.
      plan.scaled.width = widthScale == scale ? box.width : Scaled(picture.width, scale, box.width);
      plan.scaled.height =
          heightScale == scale ? box.height : Scaled(picture.height, scale, box.height);
    }
  } else if (boxWidth || boxHeight) {
    // With one side given, the other follows at the same scale, with no cap.
    const bool byWidth = boxWidth.has_value();
    const double scale = byWidth ? widthScale : heightScale;
    // Without enlarge, a scale above 1 leaves the picture at its own size.
    if (request.enlarge || scale <= 1.0) {
      if (byWidth) {
        plan.scaled = {static_cast<std::uint64_t>(*boxWidth),
                       Scaled(picture.height, scale, UINT64_MAX)};
      } else {
        plan.scaled = {Scaled(picture.width, scale, UINT64_MAX),
                       static_cast<std::uint64_t>(*boxHeight)};
      }
    }
  }

  // scaled is in the picture's frame; the canvas and offsets are in the answer's, after the turn.
  const SSize turned = swap ? SSize{plan.scaled.height, plan.scaled.width} : plan.scaled;
  plan.canvas = turned;
  // Only a pad with both sides gets a canvas other than the turned size. The request's own sides
  // and gravity apply here, unswapped and unturned. 50x25 padded to 100x100 without enlarge lies
  // at 25, 37.
  if (request.fit == EFit::kPad && request.width && request.height) {
    plan.canvas = {static_cast<std::uint64_t>(*request.width),
                   static_cast<std::uint64_t>(*request.height)};
    const SDirection direction = DirectionOf(request.gravity);
    plan.offsetX = Place(plan.canvas.width, turned.width, direction.x);
    plan.offsetY = Place(plan.canvas.height, turned.height, direction.y);
  }
  return plan;
}

}  // namespace NImageHost
