/*
 * Lays a bitmap on a larger canvas with FreeImage_EnlargeCanvas and fills the new border with an
 * opaque colour or with transparent pixels. A bitmap already the canvas's size comes back as it
 * is.
 */
#include "imagehost/imaging/operations/pad.h"

#include <FreeImage.h>

namespace NImageHost {

CBitmap PadOnto(CBitmap bitmap, SSize canvas, std::uint64_t offsetX, std::uint64_t offsetY,
                std::uint32_t colour, bool transparent) {
  if (!bitmap) {
    return bitmap;
  }
  const std::uint64_t width = FreeImage_GetWidth(bitmap.Get());
  const std::uint64_t height = FreeImage_GetHeight(bitmap.Get());
  // Any placement that would run past the canvas's right or bottom edge gives a null bitmap rather
  // than a clipped one.
  if (offsetX + width > canvas.width || offsetY + height > canvas.height) {
    return CBitmap();
  }
  // Same size: returned unconverted, even where transparent asks for 32 bits.
  if (canvas.width == width && canvas.height == height) {
    return bitmap;
  }
  // A transparent fill needs an alpha channel, so other depths are converted to 32 bits first.
  if (transparent && FreeImage_GetBPP(bitmap.Get()) != 32) {
    bitmap = CBitmap(FreeImage_ConvertTo32Bits(bitmap.Get()));
    if (!bitmap) {
      return bitmap;
    }
  }
  RGBQUAD fill{};
  // colour is 0xRRGGBB: 0x336699 gives red 0x33, green 0x66, blue 0x99.
  fill.rgbRed = static_cast<BYTE>(colour >> 16);
  fill.rgbGreen = static_cast<BYTE>(colour >> 8);
  fill.rgbBlue = static_cast<BYTE>(colour);
  fill.rgbReserved = transparent ? 0 : 0xFF;
  // The right and bottom margins are what is left: canvas 100, width 50, offsetX 25 gives 25 on
  // each side.
  return CBitmap(FreeImage_EnlargeCanvas(
      bitmap.Get(), static_cast<int>(offsetX), static_cast<int>(offsetY),
      static_cast<int>(canvas.width - width - offsetX),
      static_cast<int>(canvas.height - height - offsetY), &fill, FI_COLOR_IS_RGBA_COLOR));
}

}  // namespace NImageHost
