/*
 * Turns a bitmap clockwise by handing FreeImage the matching counter-clockwise angle, then mirrors
 * it in place; a null input passes through, and any failed step yields null.
 */
#include "imagehost/imaging/operations/turn.h"

#include <FreeImage.h>

#include <utility>

namespace NImageHost {

CBitmap Turn(CBitmap bitmap, int rotate, EFlip flip) {
  if (!bitmap) {
    return bitmap;
  }
  if (rotate != 0) {
    // FreeImage turns counter-clockwise; its quarter turns move pixels
    // exactly.
    bitmap = CBitmap(FreeImage_Rotate(bitmap.Get(), static_cast<double>(360 - rotate), nullptr));
    if (!bitmap) {
      return bitmap;
    }
  }
  if ((flip == EFlip::kHorizontal || flip == EFlip::kBoth) &&
      !FreeImage_FlipHorizontal(bitmap.Get())) {
    return CBitmap();
  }
  if ((flip == EFlip::kVertical || flip == EFlip::kBoth) && !FreeImage_FlipVertical(bitmap.Get())) {
    return CBitmap();
  }
  return bitmap;
}

}  // namespace NImageHost
