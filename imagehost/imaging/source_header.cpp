/*
 * Finds a source's stored size, EXIF orientation and ICC profile without decoding its pixels. GIF
 * is parsed from the raw bytes by GifHeader. Every other format goes back to the start of the
 * caller's memory stream and is loaded by FreeImage in header-only mode, for formats that support
 * it. A format that supports neither, or a header that fails to load, gives no header at all.
 */
#include "imagehost/imaging/source_header.h"

#include <algorithm>

#include "imagehost/imaging/freeimage_bitmap.h"

namespace NImageHost {
namespace {

// Precondition: at + 1 is inside bytes; callers check the size before each read.
std::uint16_t LittleEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The GIF decoder has no header-only mode; its sizes are read here instead:
// the logical screen and the first image's own, whichever is larger.
std::optional<SSourceHeader> GifHeader(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 13) {
    return std::nullopt;
  }
  const SSize screen{LittleEndian16(bytes, 6), LittleEndian16(bytes, 8)};
  std::size_t at = 13;
  // When the top bit of byte 10 is set, a table of 3 * 2^(n+1) bytes follows the 13 first bytes,
  // where n is the byte's low three bits: with n = 7, 768 bytes are skipped and the walk starts at
  // 781.
  if ((bytes[10] & 0x80) != 0) {
    at += 3u * (std::size_t{1} << ((bytes[10] & 0x07) + 1));
  }
  while (at < bytes.size()) {
    if (bytes[at] == 0x2C) {
      if (at + 9 > bytes.size()) {
        return std::nullopt;
      }
      const SSize frame{LittleEndian16(bytes, at + 5), LittleEndian16(bytes, at + 7)};
      SSourceHeader header;
      header.stored = {std::max(screen.width, frame.width), std::max(screen.height, frame.height)};
      // Partial when the first image is offset or sized unlike the screen: a 50x80 image at 0,0 on
      // a 100x80 screen gives stored 100x80 and partial true.
      header.partialFirstFrame = LittleEndian16(bytes, at + 1) != 0 ||
                                 LittleEndian16(bytes, at + 3) != 0 ||
                                 frame.width != screen.width || frame.height != screen.height;
      return header;
    }
    // Any other block, or a file cut short here, gives no header.
    if (bytes[at] != 0x21 || at + 2 > bytes.size()) {
      return std::nullopt;
    }
    at += 2;  // introducer and label, then sub-blocks up to an empty one
    while (at < bytes.size() && bytes[at] != 0) {
      at += std::size_t{bytes[at]} + 1;
    }
    ++at;
  }
  return std::nullopt;
}

int ExifOrientation(FIBITMAP* header) {
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_EXIF_MAIN, header, "Orientation", &tag) || tag == nullptr ||
      FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1) {
    // A missing tag, one of another type or an empty one counts as orientation 1, as do values
    // outside 1 to 8.
    return 1;
  }
  const int value = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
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
  // Back to the first byte, whatever position earlier reads of the stream left it at.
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
    result.profile.assign(data, data + profile->size);
  }
  return result;
}

}  // namespace NImageHost
