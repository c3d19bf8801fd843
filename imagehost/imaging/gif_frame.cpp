/*
 * Finds a GIF's first frame in its raw bytes, decides where that frame sits on the logical screen,
 * and decodes it onto a transparent 32-bit canvas. ReadGifFirstFrame walks the header, the global
 * colour table and any extension blocks to the first image descriptor. PlaceFirstFrame keeps the
 * screen only when the frame fits on it. DecodeGifFirstFrame does not use ReadGifFirstFrame: it
 * takes the screen and offsets from FreeImage's animation metadata, places the frame with
 * PlaceFirstFrame, and copies it row by row, clipped to the canvas.
 */
#include "imagehost/imaging/gif_frame.h"

#include <algorithm>
#include <cstring>

namespace NImageHost {
namespace {

std::uint16_t LittleEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Bit 7 marks a colour table, and the low three bits n give 2^(n+1) RGB entries: flags 0x87 give 3
// × 256 = 768 bytes.
std::size_t ColourTableBytes(std::uint8_t flags) {
  return (flags & 0x80) != 0 ? 3u * (std::size_t{1} << ((flags & 0x07) + 1)) : 0;
}

// The offset just past a run of sub-blocks starting at at (the empty block
// that ends them included); none if the bytes end first.
std::optional<std::size_t> SkipSubBlocks(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Each sub-block is one length byte followed by that many bytes, so a length of 5 moves at by 6;
  // a zero length byte ends the run.
  while (at < bytes.size() && bytes[at] != 0) {
    at += std::size_t{bytes[at]} + 1;
  }
  if (at >= bytes.size()) {
    return std::nullopt;
  }
  return at + 1;
}

// Reads one SHORT value of FreeImage's animation metadata. A missing or differently typed tag
// reads as 0, and a zero screen side makes PlaceFirstFrame give the frame its own canvas.
std::uint64_t AnimationShort(FIBITMAP* bitmap, const char* key) {
  FITAG* tag = nullptr;
  if (!FreeImage_GetMetadata(FIMD_ANIMATION, bitmap, key, &tag) || tag == nullptr ||
      FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1) {
    return 0;
  }
  return *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
}

}  // namespace

std::optional<SGifFirstFrame> ReadGifFirstFrame(const std::vector<std::uint8_t>& bytes) {
  // The 13 bytes are the 6-byte signature, the screen's width and height at offsets 6 and 8, the
  // flags at 10, then two more bytes.
  if (bytes.size() < 13) {
    return std::nullopt;
  }
  SGifFirstFrame first;
  first.screen = {LittleEndian16(bytes, 6), LittleEndian16(bytes, 8)};
  // Blocks are scanned from just past the header and any global colour table.
  std::size_t at = 13 + ColourTableBytes(bytes[10]);
  while (at < bytes.size()) {
    // 0x2C starts an image descriptor: left, top, width and height as 16-bit little-endian values
    // from +1, then its flags at +9, which is why ten bytes must be present.
    if (bytes[at] == 0x2C) {
      if (at + 10 > bytes.size()) {
        return std::nullopt;
      }
      first.left = LittleEndian16(bytes, at + 1);
      first.top = LittleEndian16(bytes, at + 3);
      first.frame = {LittleEndian16(bytes, at + 5), LittleEndian16(bytes, at + 7)};
      // Then its colour table, the LZW code size and the data's sub-blocks.
      const std::size_t data = at + 10 + ColourTableBytes(bytes[at + 9]) + 1;
      // The frame is complete only if the LZW code-size byte lies within the bytes and the data's
      // sub-blocks end with their empty block before the bytes run out.
      first.complete = data < bytes.size() && SkipSubBlocks(bytes, data).has_value();
      return first;
    }
    // Anything other than an extension (0x21 and a label byte) before the first image, including
    // the trailer, ends the search with none.
    if (bytes[at] != 0x21 || at + 2 > bytes.size()) {
      return std::nullopt;
    }
    // An extension's sub-blocks begin after its introducer and label, two bytes on.
    const std::optional<std::size_t> next = SkipSubBlocks(bytes, at + 2);
    if (!next) {
      return std::nullopt;
    }
    at = *next;
  }
  return std::nullopt;
}

SGifPlacement PlaceFirstFrame(const SSize& screen, std::uint64_t left, std::uint64_t top,
                              const SSize& frame) {
  // For example, an 8×8 screen with a 60×50 frame at 4,4 gives a 60×50 canvas with the frame at
  // 0,0. A frame that only crosses the screen's edge keeps the screen and is cut later, when it is
  // copied.
  if (frame.width > screen.width || frame.height > screen.height || left >= screen.width ||
      top >= screen.height) {
    return {frame, 0, 0};
  }
  return {screen, left, top};
}

CBitmap DecodeGifFirstFrame(FIMEMORY* stream, std::uint64_t maxPixels) {
  // The stream may already have been read, so decoding starts from its beginning.
  FreeImage_SeekMemory(stream, 0, SEEK_SET);
  CBitmap frame(FreeImage_LoadFromMemory(FIF_GIF, stream, GIF_DEFAULT));
  if (!frame) {
    return CBitmap();
  }
  const SSize size{FreeImage_GetWidth(frame.Get()), FreeImage_GetHeight(frame.Get())};
  const SGifPlacement placement = PlaceFirstFrame(
      {AnimationShort(frame.Get(), "LogicalWidth"), AnimationShort(frame.Get(), "LogicalHeight")},
      AnimationShort(frame.Get(), "FrameLeft"), AnimationShort(frame.Get(), "FrameTop"), size);
  const SSize canvasSize = placement.canvas;
  // A zero side, or a canvas above maxPixels, gives an empty result before the canvas is
  // allocated. The frame itself has already been decoded by then.
  if (canvasSize.width == 0 || canvasSize.height == 0 ||
      canvasSize.width * canvasSize.height > maxPixels) {
    return CBitmap();
  }
  // The frame is widened to 32 bits so that every row copies at four bytes a pixel, like the
  // canvas.
  const CBitmap pixels(FreeImage_ConvertTo32Bits(frame.Get()));
  CBitmap canvas(FreeImage_Allocate(static_cast<int>(canvasSize.width),
                                    static_cast<int>(canvasSize.height), 32, FI_RGBA_RED_MASK,
                                    FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK));
  if (!pixels || !canvas) {
    return CBitmap();
  }
  const unsigned pitch = FreeImage_GetPitch(canvas.Get());
  // Zeroed rows leave every canvas pixel with alpha 0, so the canvas is transparent wherever the
  // frame doesn't land.
  for (std::uint64_t y = 0; y < canvasSize.height; ++y) {
    std::memset(FreeImage_GetScanLine(canvas.Get(), static_cast<int>(y)), 0, pitch);
  }
  // Rows run bottom up in both bitmaps; every index is checked against the
  // canvas, so a frame that doesn't fit is cut, never written past it.
  const std::uint64_t columns = placement.left < canvasSize.width
                                    ? std::min(size.width, canvasSize.width - placement.left)
                                    : 0;
  // Frame row y, counted from the top, is scanline height-1-y and lands on canvas row top+y. The
  // loop stops at the canvas's bottom: an 8-high frame at top 25 on a 30-high canvas copies 5
  // rows.
  for (std::uint64_t y = 0; y < size.height && placement.top + y < canvasSize.height; ++y) {
    const BYTE* from = FreeImage_GetScanLine(pixels.Get(), static_cast<int>(size.height - 1 - y));
    BYTE* to = FreeImage_GetScanLine(canvas.Get(),
                                     static_cast<int>(canvasSize.height - 1 - placement.top - y));
    std::memcpy(to + placement.left * 4, from, columns * 4);
  }
  // The frame's metadata is copied onto the canvas, which is what the caller gets back.
  FreeImage_CloneMetadata(canvas.Get(), frame.Get());
  return canvas;
}

}  // namespace NImageHost
