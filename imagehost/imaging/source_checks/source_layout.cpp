/*
 * Routes a source to the layout check for its format. TIFF, PSD, OpenEXR and the raster formats
 * are checked against maxPixels, while ICO and GIF are checked for completeness alone.
 */
#include "imagehost/imaging/source_checks/source_layout.h"

#include "imagehost/imaging/source_checks/container_layouts.h"
#include "imagehost/imaging/source_checks/raster_completeness.h"

namespace NImageHost {

ESourceLayout CheckSourceLayout(FREE_IMAGE_FORMAT format, const std::vector<std::uint8_t>& bytes,
                                std::uint64_t maxPixels) {
  switch (format) {
    case FIF_TIFF:
      return CheckTiffLayout(bytes, maxPixels);
    case FIF_PSD:
      return CheckPsdLayout(bytes, maxPixels);
    case FIF_EXR:
      return CheckExrLayout(bytes, maxPixels);
    case FIF_BMP:
      return CheckBmpData(bytes, maxPixels);
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
    case FIF_PFM:
      return CheckPortableData(bytes, maxPixels);
    case FIF_PCX:
      return CheckPcxData(bytes, maxPixels);
    case FIF_RAS:
      return CheckRasData(bytes, maxPixels);
    case FIF_TARGA:
      return CheckTgaData(bytes, maxPixels);
    case FIF_ICO:
      return CheckIcoData(bytes);
    case FIF_GIF:
      return CheckGifData(bytes);
    // Formats with no check here pass unjudged, leaving any truncation to their decoders.
    default:
      return ESourceLayout::kFits;
  }
}

}  // namespace NImageHost
