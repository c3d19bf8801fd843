/*
 * Plans and applies the pixel operations a request asks for. PlanRecipe works from the upright
 * size alone: it resolves the crop, plans the resize to fix the answer's size, decides whether a
 * pad shows, and finds the size the source should be decoded at. ApplyRecipe runs the kSteps table
 * in order, with each step replacing the bitmap held in a shared SRecipeState. The state's region
 * tracks which part of the upright source the bitmap shows, whatever the decode scale. Crop and
 * trim narrow that region, resize plans from it and stores the plan that pad reads later, and the
 * first step that fails ends the run.
 */
#include "imagehost/imaging/recipe.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "imagehost/imaging/operations/attention_crop.h"
#include "imagehost/imaging/operations/crop_region.h"
#include "imagehost/imaging/operations/freeimage_pixels.h"
#include "imagehost/imaging/operations/gaussian_blur.h"
#include "imagehost/imaging/operations/pad.h"
#include "imagehost/imaging/operations/resize_plan.h"
#include "imagehost/imaging/operations/sharpen.h"
#include "imagehost/imaging/operations/trim_bounds.h"
#include "imagehost/imaging/operations/turn.h"
#include "imagehost/imaging/pixel_shaping.h"

namespace NImageHost {
namespace {

// A recipe part way through: the bitmap and what of the upright source it
// shows.
struct SRecipeState {
  CBitmap bitmap;
  SRect region;  // in the upright source's pixels
  // Empty until ResizeStep fills it; PadStep reads its canvas and offsets, so pad must come after
  // resize in the table.
  SResizePlan plan;
  // Borrowed from ApplyRecipe's arguments, which outlive the state because it lives only within
  // that call.
  const SRecipe& recipe;
  const SImageRequest& request;
  const SConversionLimits& limits;
  std::uint32_t background;
  bool transparentCanvas;
};

struct SStepFailure {
  EConversionError error;
  const char* message;
};

// Every allocation failure is reported with the same error as an answer that is too large.
constexpr SStepFailure kOutOfMemory{EConversionError::kTooLarge, "out of memory"};

// A step returns nothing on success.
using FStep = std::optional<SStepFailure> (*)(SRecipeState& state);

SSize BitmapSize(const CBitmap& bitmap) {
  return {FreeImage_GetWidth(bitmap.Get()), FreeImage_GetHeight(bitmap.Get())};
}

// Turns a focus given as a fraction of the whole upright side, in kDecimalOne units, into the
// region's own pixels: half of kDecimalOne on a 160-wide source with the region starting at 80
// gives 80 - 80 = 0.
double Focus(std::int32_t fraction, std::uint64_t side, std::uint64_t start) {
  return static_cast<double>(fraction) * static_cast<double>(side) / kDecimalOne -
         static_cast<double>(start);
}

SResizePlan PlanFor(const SRect& region, const SRecipe& recipe, const SImageRequest& request) {
  return PlanResize({region.width, region.height}, request,
                    Focus(request.focusX, recipe.upright.width, region.x),
                    Focus(request.focusY, recipe.upright.height, region.y));
}

bool WithinOutputBound(SSize answer, const SConversionLimits& limits) {
  // maxPixels always bounds the count; maxOutputPixels adds a bound only when it is nonzero.
  const std::uint64_t pixels = answer.width * answer.height;
  return pixels <= limits.maxPixels &&
         (limits.maxOutputPixels == 0 || pixels <= limits.maxOutputPixels);
}

// rect of the region's pixels, in the bitmap's, which may have been decoded
// smaller than the region.
SRect InBitmap(const SRect& rect, const SRect& region, SSize bitmap) {
  // A 160-wide region decoded 80 wide gives a scale of 0.5, so a rect at x 40, 60 wide becomes x
  // 20, 30 wide.
  const double scaleX = static_cast<double>(bitmap.width) / static_cast<double>(region.width);
  const double scaleY = static_cast<double>(bitmap.height) / static_cast<double>(region.height);
  const auto scaled = [](std::uint64_t length, double scale) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(length) * scale));
  };
  SRect inBitmap;
  // The clamps keep the result inside the bitmap and at least one pixel on each side, even after
  // rounding up at an edge.
  inBitmap.x = std::min(scaled(rect.x, scaleX), bitmap.width - 1);
  inBitmap.y = std::min(scaled(rect.y, scaleY), bitmap.height - 1);
  inBitmap.width =
      std::clamp<std::uint64_t>(scaled(rect.width, scaleX), 1, bitmap.width - inBitmap.x);
  inBitmap.height =
      std::clamp<std::uint64_t>(scaled(rect.height, scaleY), 1, bitmap.height - inBitmap.y);
  return inBitmap;
}

// The bitmap cut to rect of its own pixels; itself if rect is all of it.
CBitmap Cut(CBitmap bitmap, const SRect& rect) {
  const SSize size = BitmapSize(bitmap);
  if (rect.x == 0 && rect.y == 0 && rect.width == size.width && rect.height == size.height) {
    return bitmap;
  }
  // FreeImage_Copy takes right and bottom as exclusive edges; callers test the result, because the
  // copy can fail.
  return CBitmap(FreeImage_Copy(bitmap.Get(), static_cast<int>(rect.x), static_cast<int>(rect.y),
                                static_cast<int>(rect.x + rect.width),
                                static_cast<int>(rect.y + rect.height)));
}

std::optional<SStepFailure> CropStep(SRecipeState& state) {
  const SRect full{0, 0, state.recipe.upright.width, state.recipe.upright.height};
  // Measured before the bitmap is moved: arguments are evaluated in no set
  // order.
  const SRect crop = InBitmap(state.recipe.crop, full, BitmapSize(state.bitmap));
  state.bitmap = Cut(std::move(state.bitmap), crop);
  if (!state.bitmap) {
    return kOutOfMemory;
  }
  // The region stays in upright pixels rather than the bitmap's, which may be smaller.
  state.region = state.recipe.crop;
  return std::nullopt;
}

std::optional<SStepFailure> TrimStep(SRecipeState& state) {
  // TrimBounds reads the pixels through PixelsOf, which needs the standard RGB layout.
  state.bitmap = ToRgb(std::move(state.bitmap));
  if (!state.bitmap) {
    return kOutOfMemory;
  }
  // Measured before the cut so that the kept rect can be scaled back into the region.
  const SSize size = BitmapSize(state.bitmap);
  const std::optional<SRect> kept = TrimBounds(PixelsOf(state.bitmap.Get()), *state.request.trim);
  if (!kept) {
    return std::nullopt;  // all border: the picture stays whole
  }
  state.bitmap = Cut(std::move(state.bitmap), *kept);
  if (!state.bitmap) {
    return kOutOfMemory;
  }
  // Trimming decodes at full size, but the region is kept in the upright
  // source's pixels whatever the bitmap's scale.
  const auto inRegion = [](std::uint64_t length, std::uint64_t regionSide, std::uint64_t side) {
    // Integer division floors. A region 160 wide shown by a bitmap 80 wide turns a kept x of 10
    // into 20. The max of 1 below keeps a sliver non-empty.
    return length * regionSide / side;
  };
  state.region = {
      state.region.x + inRegion(kept->x, state.region.width, size.width),
      state.region.y + inRegion(kept->y, state.region.height, size.height),
      std::max<std::uint64_t>(1, inRegion(kept->width, state.region.width, size.width)),
      std::max<std::uint64_t>(1, inRegion(kept->height, state.region.height, size.height))};
  return std::nullopt;
}

std::optional<SStepFailure> ResizeStep(SRecipeState& state) {
  // Planned again from the region as it stands, since trim may have changed it; this is where the
  // answer's bound is checked a second time.
  state.plan = PlanFor(state.region, state.recipe, state.request);
  if (!WithinOutputBound(state.plan.canvas, state.limits)) {
    return SStepFailure{EConversionError::kTooLarge,
                        "the requested size has more pixels than one answer of this server may "
                        "have"};
  }
  SRect cut = InBitmap(state.plan.cut, state.region, BitmapSize(state.bitmap));
  // AttentionCut picks where a cut of the planned size goes; if it finds nothing, the planned cut
  // is used.
  if (state.plan.cutBySmart) {
    state.bitmap = ToRgb(std::move(state.bitmap));
    if (!state.bitmap) {
      return kOutOfMemory;
    }
    if (const std::optional<SRect> chosen =
            AttentionCut(PixelsOf(state.bitmap.Get()), cut.width, cut.height)) {
      cut = *chosen;
    }
  }
  state.bitmap = Cut(std::move(state.bitmap), cut);
  // Resized only when the cut's size differs from the planned one. A failed cut skips the resize
  // and is reported as a failed resize.
  if (state.bitmap && (BitmapSize(state.bitmap).width != state.plan.scaled.width ||
                       BitmapSize(state.bitmap).height != state.plan.scaled.height)) {
    state.bitmap = Resize(std::move(state.bitmap), state.plan.scaled);
  }
  if (!state.bitmap) {
    return SStepFailure{EConversionError::kCannotEncode, "the image could not be resized"};
  }
  return std::nullopt;
}

std::optional<SStepFailure> TurnStep(SRecipeState& state) {
  // Runs after the resize, so plan.scaled is the size before the turn.
  state.bitmap = Turn(std::move(state.bitmap), state.request.rotate, state.request.flip);
  if (!state.bitmap) {
    return SStepFailure{EConversionError::kCannotEncode, "the image could not be turned"};
  }
  return std::nullopt;
}

// A filter over the pixels in place, given its sigma in pixels.
template <bool (*Filter)(const SPixels&, double)>
std::optional<SStepFailure> FilterStep(SRecipeState& state, std::int32_t sigma) {
  state.bitmap = ToRgb(std::move(state.bitmap));
  if (!state.bitmap) {
    return kOutOfMemory;
  }
  // The sigma arrives in kDecimalOne units: 3 * kDecimalOne gives 3.0 pixels.
  if (!Filter(PixelsOf(state.bitmap.Get()), static_cast<double>(sigma) / kDecimalOne)) {
    return SStepFailure{EConversionError::kCannotEncode, "the image could not be filtered"};
  }
  return std::nullopt;
}

std::optional<SStepFailure> BlurStep(SRecipeState& state) {
  return FilterStep<GaussianBlur>(state, state.request.blur);
}

std::optional<SStepFailure> SharpenStep(SRecipeState& state) {
  return FilterStep<Sharpen>(state, state.request.sharpen);
}

std::optional<SStepFailure> PadStep(SRecipeState& state) {
  // Pad runs after blur and sharpen, so the canvas band is never filtered. The offsets place the
  // picture as the plan decided.
  state.bitmap = PadOnto(ToRgb(std::move(state.bitmap)), state.plan.canvas, state.plan.offsetX,
                         state.plan.offsetY, state.background, state.transparentCanvas);
  if (!state.bitmap) {
    return SStepFailure{EConversionError::kCannotEncode, "the image could not be padded"};
  }
  return std::nullopt;
}

struct SStep {
  // Tells whether the request wants the step; apply runs it only then.
  bool (*wanted)(const SImageRequest& request);
  FStep apply;
};

// The operations in the order they apply. Each is skipped where the request
// doesn't ask for it; resize always runs, as it plans what follows.
constexpr SStep kSteps[] = {
    {[](const SImageRequest& request) { return request.crop.has_value(); }, CropStep},
    {[](const SImageRequest& request) { return request.trim.has_value(); }, TrimStep},
    {[](const SImageRequest&) { return true; }, ResizeStep},
    {[](const SImageRequest& request) {
       // A rotate of 0 with no flip skips the step.
       return request.rotate != 0 || request.flip != EFlip::kNone;
     },
     TurnStep},
    {[](const SImageRequest& request) { return request.blur != 0; }, BlurStep},
    {[](const SImageRequest& request) { return request.sharpen != 0; }, SharpenStep},
    {[](const SImageRequest& request) { return request.fit == EFit::kPad; }, PadStep},
};

}  // namespace

std::optional<SRecipe> PlanRecipe(SSize upright, const SImageRequest& request) {
  SRecipe recipe;
  recipe.upright = upright;
  recipe.crop = {0, 0, upright.width, upright.height};
  // Without crop= the recipe keeps the whole upright source. A crop that CropRect rejects yields
  // no recipe.
  if (request.crop) {
    const std::optional<SRect> crop = CropRect(upright, *request.crop);
    if (!crop) {
      return std::nullopt;
    }
    recipe.crop = *crop;
  }
  const SResizePlan plan = PlanFor(recipe.crop, recipe, request);
  recipe.answer = plan.canvas;
  // Quarter turns swap the scaled sides, so the result can be compared with the canvas, which is
  // the answer's shape after the turn.
  const SSize turned =
      SwapsSides(request.rotate) ? SSize{plan.scaled.height, plan.scaled.width} : plan.scaled;
  // With trim the pixels decide the picture's size: a pad may always show.
  recipe.padsCanvas =
      request.fit == EFit::kPad &&
      (request.trim || turned.width != plan.canvas.width || turned.height != plan.canvas.height);
  // With trim, the pixels decide the cut, so the source is needed at full size.
  recipe.decodeTarget = upright;
  if (!request.trim) {
    const auto atScale = [](std::uint64_t whole, std::uint64_t scaled, std::uint64_t cut) {
      return std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(
                 std::ceil(static_cast<double>(whole) * static_cast<double>(scaled) /
                           static_cast<double>(cut))));
    };
    // Example: upright width 160, cut 80, scaled 20 gives ceil(160 * 20 / 80) = 40, the width at
    // which the cut comes out exactly 20 wide.
    recipe.decodeTarget = {atScale(upright.width, plan.scaled.width, plan.cut.width),
                           atScale(upright.height, plan.scaled.height, plan.cut.height)};
  }
  return recipe;
}

SRecipeOutcome ApplyRecipe(CBitmap bitmap, const SRecipe& recipe, const SImageRequest& request,
                           std::uint32_t background, bool transparentCanvas,
                           const SConversionLimits& limits) {
  // The region starts as the whole upright source; the plan stays empty until the resize.
  SRecipeState state{std::move(bitmap),
                     {0, 0, recipe.upright.width, recipe.upright.height},
                     {},
                     recipe,
                     request,
                     limits,
                     background,
                     transparentCanvas};
  SRecipeOutcome outcome;
  for (const SStep& step : kSteps) {
    if (!step.wanted(request)) {
      continue;
    }
    std::optional<SStepFailure> failure;
    try {
      failure = step.apply(state);
    } catch (const std::bad_alloc&) {
      // The filters' scratch; FreeImage's own allocations fail as nulls.
      failure = kOutOfMemory;
    }
    // The first failure returns with no bitmap, and later steps never run.
    if (failure) {
      outcome.error = failure->error;
      outcome.message = failure->message;
      return outcome;
    }
  }
  outcome.bitmap = std::move(state.bitmap);
  return outcome;
}

}  // namespace NImageHost
