#include "imagehost/imaging/avif_decoder.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace NImageHost {
namespace {

struct SDecoderRelease {
  void operator()(avifDecoder* decoder) const noexcept { avifDecoderDestroy(decoder); }
};
using CAvifDecoder = std::unique_ptr<avifDecoder, SDecoderRelease>;

// Owns the pixels avifRGBImageAllocatePixels gives an RGB image.
class CRgbPixels {
 public:
  explicit CRgbPixels(avifRGBImage* rgb) : m_rgb(rgb) {}
  CRgbPixels(const CRgbPixels&) = delete;
  CRgbPixels& operator=(const CRgbPixels&) = delete;
  ~CRgbPixels() { avifRGBImageFreePixels(m_rgb); }

 private:
  avifRGBImage* m_rgb;
};

static_assert(FI_RGBA_RED == 2 && FI_RGBA_BLUE == 0, "FreeImage's pixel order is BGR(A)");

// The image as it is meant to be seen: its rotation (a quarter turn
// anticlockwise per step) first, then its mirror, in the order the format
// prescribes. Encoders write these where a camera's JPEG had an EXIF
// orientation, so a phone's portrait photograph comes out upright. Null if
// memory runs out.
CBitmap Oriented(CBitmap bitmap, const avifImage& image) {
  if ((image.transformFlags & AVIF_TRANSFORM_IROT) != 0 && image.irot.angle % 4 != 0) {
    // FreeImage turns anticlockwise for a positive angle, as irot does.
    bitmap = CBitmap(FreeImage_Rotate(bitmap.Get(), 90.0 * (image.irot.angle % 4)));
    if (!bitmap) {
      return bitmap;
    }
  }
  if ((image.transformFlags & AVIF_TRANSFORM_IMIR) != 0) {
    // Mode 0 exchanges top and bottom, mode 1 left and right.
    const BOOL flipped = image.imir.mode == 0 ? FreeImage_FlipVertical(bitmap.Get())
                                              : FreeImage_FlipHorizontal(bitmap.Get());
    if (!flipped) {
      return CBitmap();
    }
  }
  return bitmap;
}

}  // namespace

CBitmap DecodeAvif(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CAvifDecoder decoder(avifDecoderCreate());
  if (!decoder) {
    return CBitmap();
  }
  decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
  decoder->maxThreads = 1;
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  // Checked against the dimensions the file states, before any plane is
  // allocated. libavif refuses a limit above its own default.
  decoder->imageSizeLimit =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(maxPixels, AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
  decoder->imageCountLimit = 1;
  if (avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size()) != AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK ||
      avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) {
    return CBitmap();
  }
  const avifImage* image = decoder->image;
  if (image->width == 0 || image->height == 0 ||
      std::uint64_t{image->width} * image->height > maxPixels) {
    return CBitmap();
  }
  const bool alpha = image->alphaPlane != nullptr;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = alpha ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
  rgb.depth = 8;
  avifRGBImageAllocatePixels(&rgb);
  const CRgbPixels pixels(&rgb);
  if (rgb.pixels == nullptr || avifImageYUVToRGB(image, &rgb) != AVIF_RESULT_OK) {
    return CBitmap();
  }
  const unsigned depth = alpha ? 32 : 24;
  CBitmap bitmap(FreeImage_Allocate(static_cast<int>(image->width), static_cast<int>(image->height),
                                    static_cast<int>(depth), FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
                                    FI_RGBA_BLUE_MASK));
  if (!bitmap) {
    return bitmap;
  }
  const std::size_t rowBytes = std::size_t{image->width} * (depth / 8);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    std::memcpy(FreeImage_GetScanLine(bitmap.Get(), static_cast<int>(image->height - 1 - y)),
                rgb.pixels + std::size_t{y} * rgb.rowBytes, rowBytes);
  }
  bitmap = Oriented(std::move(bitmap), *image);
  if (!bitmap) {
    return bitmap;
  }
  if (image->icc.size > 0 && image->icc.size <= std::numeric_limits<long>::max()) {
    // FreeImage copies the profile.
    FreeImage_CreateICCProfile(bitmap.Get(), const_cast<std::uint8_t*>(image->icc.data),
                               static_cast<long>(image->icc.size));
  }
  return bitmap;
}

}  // namespace NImageHost
