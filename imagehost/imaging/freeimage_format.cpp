#include "imagehost/imaging/freeimage_format.h"

namespace NImageHost {

FREE_IMAGE_FORMAT ToFreeImage(EImageFormat format) {
  switch (format) {
    case EImageFormat::kPng:
      return FIF_PNG;
    case EImageFormat::kJpeg:
      return FIF_JPEG;
    case EImageFormat::kGif:
      return FIF_GIF;
    case EImageFormat::kBmp:
      return FIF_BMP;
    case EImageFormat::kTiff:
      return FIF_TIFF;
    case EImageFormat::kWebp:
      return FIF_WEBP;
    case EImageFormat::kAvif:
      // Encoded by libavif (avif_encoder.h); FreeImage has no codec for it.
      return FIF_UNKNOWN;
    case EImageFormat::kAuto:
      // JPEG or PNG, known once the pixels are.
      return FIF_UNKNOWN;
  }
  return FIF_UNKNOWN;
}

}  // namespace NImageHost
