// The layout a BMP's headers describe, checked against the file: the size,
// the depth and compression, the bit masks or the palette, and where the
// pixels start, with every row they need inside the file (run-length codes
// are walked by the decoder). The Windows info headers only (40, 52, 56, 108
// or 124 bytes); OS/2 bitmaps are FreeImage's. Thread-safe: no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace NImageHost {

constexpr std::uint32_t kBmpRgb = 0;
constexpr std::uint32_t kBmpRle8 = 1;
constexpr std::uint32_t kBmpRle4 = 2;
constexpr std::uint32_t kBmpBitFields = 3;
constexpr std::uint32_t kBmpAlphaBitFields = 6;

struct SBmpColour {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
};

// One channel's mask: where it sits, how many bits it has.
struct SBmpChannel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  // The channel's value in a pixel, scaled to 8 bits.
  std::uint8_t From(std::uint32_t pixel) const;
};

struct SBmpLayout {
  std::uint32_t headerSize = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool topDown = false;
  unsigned bitCount = 0;
  std::uint32_t compression = kBmpRgb;
  std::array<SBmpChannel, 4> channels{};  // red, green, blue, alpha; for 16 and 32 bits
  std::vector<SBmpColour> palette;        // for 8 bits and fewer
  std::uint64_t pixelsAt = 0;
  std::uint32_t pixelsPerMetreX = 0;
  std::uint32_t pixelsPerMetreY = 0;

  // Bytes from one row's start to the next's.
  std::uint64_t RowBytes() const;
};

// The header size and compression, read without checking the rest; none
// if bytes are no BMP with a Windows info header.
struct SBmpKind {
  std::uint32_t headerSize = 0;
  std::uint32_t compression = kBmpRgb;
};
std::optional<SBmpKind> ReadBmpKind(const std::vector<std::uint8_t>& bytes);

// None, with a damage message through CLibraryMessages saying which rule
// the file breaks, if the layout is not valid or not all in the file.
std::optional<SBmpLayout> ReadBmpLayout(const std::vector<std::uint8_t>& bytes);

// Records why a BMP is refused, as damage; returns false.
bool RefuseBmp(const char* why);

}  // namespace NImageHost
