#include "imagehost/imaging/request_normalisation.h"

#include "imagehost/imaging/answer_formats.h"

namespace NImageHost {
namespace {

// A pad's canvas without a background is transparent wherever the answer
// can hold alpha; only these formats never can, so only there is a white
// canvas the same as none. (GIF holds one transparent colour, enough for
// a canvas.)
bool NeverHoldsAlpha(EImageFormat format) {
  return format == EImageFormat::kJpeg || format == EImageFormat::kBmp;
}

// A crop's origin at 0 is the same edge as pixels or as a fraction: one
// spelling, pixels, so that "0" and "0.0" share a key.
void NormaliseOrigin(SCropEdge* edge) {
  if (edge->value == 0) {
    edge->fraction = false;
  }
}

bool IsWholeSide(const SCropEdge& edge) {
  return edge.fraction && edge.value == kDecimalOne;
}

}  // namespace

bool KeepsTransparency(EImageFormat format) {
  return AnswerFormat(format).keepsTransparency;
}

void NormaliseRequest(SImageRequest* request) {
  const bool bothSides = request->width && request->height;
  // With one side or none the aspect ratio decides the size: no fit applies.
  if (!bothSides || request->fit == EFit::kCover) {
    request->fit.reset();
  }
  const EFit fit = request->fit.value_or(EFit::kCover);

  if (request->gravity == EGravity::kFocus && request->focusX == kDecimalOne / 2 &&
      request->focusY == kDecimalOne / 2) {
    request->gravity = EGravity::kCentre;
  }
  // Only a cover cuts and only a pad places; a pad places by the box alone,
  // so the picture's content (smart, focus) can't move it.
  if (!bothSides || (fit != EFit::kCover && fit != EFit::kPad) ||
      (fit == EFit::kPad &&
       (request->gravity == EGravity::kSmart || request->gravity == EGravity::kFocus))) {
    request->gravity = EGravity::kCentre;
  }
  if (request->gravity != EGravity::kFocus) {
    request->focusX = kDecimalOne / 2;
    request->focusY = kDecimalOne / 2;
  }

  if (!request->width && !request->height) {
    request->enlarge = true;
  }

  if (request->background) {
    const bool white = *request->background == kDefaultBackground;
    const bool unseen = fit == EFit::kPad
                            ? white && request->format && NeverHoldsAlpha(*request->format)
                            : white || (request->format && KeepsTransparency(*request->format));
    if (unseen) {
      request->background.reset();
    }
  }

  // The info answer tells sizes: nothing that only changes pixels counts.
  if (request->format == EImageFormat::kJson) {
    request->quality.reset();
    request->background.reset();
    request->blur = 0;
    request->sharpen = 0;
  }

  if (request->crop) {
    SCropRegion& crop = *request->crop;
    NormaliseOrigin(&crop.x);
    NormaliseOrigin(&crop.y);
    if (crop.x.value == 0 && crop.y.value == 0 && IsWholeSide(crop.width) &&
        IsWholeSide(crop.height)) {
      request->crop.reset();
    }
  }
}

}  // namespace NImageHost
