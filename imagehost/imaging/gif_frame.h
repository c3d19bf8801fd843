// A GIF's first frame as a viewer shows it. FreeImage's own compositing
// (GIF_PLAYBACK) writes a frame into a screen-sized buffer without checking
// that it fits, so a frame larger than the screen overruns the heap; here
// the frame is decoded alone (GIF_DEFAULT) and laid onto the screen by this
// code, clipped to it.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_size.h"

namespace NImageHost {

// The first frame's rectangle on the logical screen, as the file's bytes
// give it.
struct SGifFirstFrame {
  SSize screen;
  std::uint64_t left = 0;
  std::uint64_t top = 0;
  SSize frame;
  // The frame's image data is there up to its terminating block.
  bool complete = false;
};

// None if the bytes end before the first frame's descriptor or a block
// before it is malformed.
std::optional<SGifFirstFrame> ReadGifFirstFrame(const std::vector<std::uint8_t>& bytes);

// Where the first frame goes: onto the logical screen at its offset, the
// part outside the screen cut off. A frame larger than the screen in either
// side, or starting off it, makes the screen its own size with the frame at
// the origin, as browsers show such files.
struct SGifPlacement {
  SSize canvas;
  std::uint64_t left;
  std::uint64_t top;
};
SGifPlacement PlaceFirstFrame(const SSize& screen, std::uint64_t left, std::uint64_t top,
                              const SSize& frame);

// The first frame on a transparent canvas as PlaceFirstFrame places it, in
// 32 bits; empty if it can't be decoded or the canvas passes maxPixels.
CBitmap DecodeGifFirstFrame(FIMEMORY* stream, std::uint64_t maxPixels);

}  // namespace NImageHost
