/*
 * Reads what a source's header says without decoding pixels: the stored size, the EXIF orientation
 * for JPEG, and any ICC profile. GIF sizes come from parsing its first frame and laying it onto
 * its canvas. Other formats go through FreeImage's header-only load from the stream, which is
 * first rewound to its start. Formats lacking a header-only mode give nullopt.
 */
#include "imagehost/imaging/source_checks/source_header.h"

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/gif_frame.h"

namespace NImageHost {
namespace {

// The GIF decoder has no header-only mode; its sizes are read here instead:
// the canvas the first frame is shown on.
std::optional<SSourceHeader> GifHeader(const std::vector<std::uint8_t>& bytes) {
  const std::optional<SGifFirstFrame> first = ReadGifFirstFrame(bytes);
  if (!first) {
    return std::nullopt;
  }
  const SGifPlacement placement =
      PlaceFirstFrame(first->screen, first->left, first->top, first->frame);
  SSourceHeader header;
  header.stored = placement.canvas;
  // Any offset, or any difference between the frame's size and the canvas, marks the first frame
  // as partial.
  header.partialFirstFrame = placement.left != 0 || placement.top != 0 ||
                             placement.canvas.width != first->frame.width ||
                             placement.canvas.height != first->frame.height;
  return header;
}

int ExifOrientation(FIBITMAP* header) {
  FITAG* tag = nullptr;
  // A missing, mistyped or empty Orientation tag reads as 1, the upright default.
  if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, header, "Orientation", &tag) || tag == nullptr ||
      FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1) {
    return 1;
  }
  const int value = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
  // A value outside 1 to 8 is also taken as 1.
  return value >= 1 && value <= 8 ? value : 1;
}

}  // namespace

std::optional<SSourceHeader> ReadSourceHeader(FREE_IMAGE_FORMAT format, FIMEMORY* stream,
                                              const std::vector<std::uint8_t>& bytes) {
  if (format == FIF_GIF) {
    return GifHeader(bytes);
  }
  if (!FreeImage_FIFSupportsNoPixels(format)) {
    return std::nullopt;
  }
  // Rewound so the header-only load starts at the first byte, whatever the stream's position
  // before.
  FreeImage_SeekMemory(stream, 0, SEEK_SET);
  const CBitmap header(FreeImage_LoadFromMemory(format, stream, FIF_LOAD_NOPIXELS));
  if (!header) {
    return std::nullopt;
  }
  SSourceHeader result;
  result.stored = {FreeImage_GetWidth(header.Get()), FreeImage_GetHeight(header.Get())};
  if (format == FIF_JPEG) {
    result.orientation = ExifOrientation(header.Get());
  }
  if (const FIICCPROFILE* profile = FreeImage_GetICCProfile(header.Get());
      profile != nullptr && profile->data != nullptr && profile->size > 0) {
    const auto* data = static_cast<const BYTE*>(profile->data);
    // The profile bytes are copied into the result's own vector.
    result.profile.assign(data, data + profile->size);
  }
  return result;
}

}  // namespace NImageHost
