/*
 * Builds a top-row-first view of a FreeImage bitmap's pixels, refusing anything but a non-empty
 * 24- or 32-bit standard bitmap with its pixels loaded.
 */
#include "imagehost/imaging/operations/freeimage_pixels.h"

#include <cstddef>

namespace NImageHost {

SPixels PixelsOf(FIBITMAP* bitmap) {
  if (bitmap == nullptr || FreeImage_GetImageType(bitmap) != FIT_BITMAP ||
      !FreeImage_HasPixels(bitmap)) {
    return {};
  }
  const unsigned depth = FreeImage_GetBPP(bitmap);
  const unsigned width = FreeImage_GetWidth(bitmap);
  const unsigned height = FreeImage_GetHeight(bitmap);
  if ((depth != 24 && depth != 32) || width == 0 || height == 0) {
    return {};
  }
  SPixels pixels;
  pixels.top = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1));
  pixels.pitch = -static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap));
  pixels.width = width;
  pixels.height = height;
  pixels.channels = depth / 8;
  return pixels;
}

}  // namespace NImageHost
