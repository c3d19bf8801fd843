/*
 * Reads a BMP's file and info header through the bounds-checked CByteReader and checks every field
 * against the file before the decoder touches a pixel. The checks run in order: the size, the
 * planes and depth against the compression, where the pixels start, then the masks for 16 and 32
 * bits or the palette for 8 bits and fewer, and finally that uncompressed rows fit. Every refusal
 * calls RefuseBmp, which records a damage message and returns false, so a check can return its
 * result in one statement. ReadBmpKind is an unchecked look at two fields only. SBmpChannel::From
 * and RowBytes serve the decoder for each pixel and row.
 */
#include "imagehost/imaging/bmp_layout.h"

#include <limits>

#include "imagehost/imaging/byte_reader.h"
#include "imagehost/imaging/library_messages.h"

namespace NImageHost {
namespace {

constexpr std::uint64_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;
// The info header at one offset from the file's start: width, height and so on.
constexpr std::uint64_t kWidthAt = 18;
constexpr std::uint64_t kHeightAt = 22;
constexpr std::uint64_t kPlanesAt = 26;
constexpr std::uint64_t kBitCountAt = 28;
constexpr std::uint64_t kCompressionAt = 30;
constexpr std::uint64_t kPixelsPerMetreAt = 38;
constexpr std::uint64_t kColoursUsedAt = 46;
constexpr std::uint64_t kMasksAt = 54;  // red, green, blue, alpha in a header of 52 bytes or more

// Any other size, such as the 12-byte OS/2 header, is left out.
bool IsWindowsInfoHeader(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// A mask must be one run of set bits within the pixel.
bool ReadChannel(std::uint32_t mask, unsigned bitCount, SBmpChannel* channel) {
  // A zero mask is a missing channel: bits stays 0, so From gives 0. ReadMasks refuses a missing
  // colour channel afterwards.
  if (mask == 0) {
    *channel = SBmpChannel{};
    return true;
  }
  // Bits above the pixel's width are refused, e.g. 0x1F0000 at 16 bits. Shifting a 32-bit value by
  // 32 is undefined, so 32-bit pixels skip this test.
  if (bitCount < 32 && (mask >> bitCount) != 0) {
    return false;
  }
  unsigned shift = 0;
  // This ends, because the mask is known to be nonzero here.
  while (((mask >> shift) & 1U) == 0) {
    ++shift;
  }
  const std::uint32_t run = mask >> shift;
  // Adding 1 clears a run of ones only if the value is 2^n - 1. 0x3E0 >> 5 = 0x1F, plus 1 = 0x20,
  // AND gives 0, accepted. 0xF00F plus 1 = 0xF010, AND gives 0xF000, refused.
  if ((run & (run + 1)) != 0) {
    return false;
  }
  unsigned bits = 0;
  // The limit stops the count at 32 for an all-ones mask.
  while (bits < 32 && ((run >> bits) & 1U) != 0) {
    ++bits;
  }
  *channel = SBmpChannel{mask, shift, bits};
  return true;
}

bool ReadMasks(const CByteReader& read, std::uint32_t headerSize, SBmpLayout* layout) {
  const bool fields =
      layout->compression == kBmpBitFields || layout->compression == kBmpAlphaBitFields;
  std::array<std::uint32_t, 4> masks{};
  if (!fields) {
    // Without bit fields, 16 bits are 5-5-5 and 32 bits are 8-8-8, with no alpha.
    masks = layout->bitCount == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                                   : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
  }
  // A 40-byte header is followed by three masks (four with alpha bit
  // fields) when the pixels are laid out by masks; longer headers hold them.
  const unsigned held = headerSize > kInfoHeaderBytes ? (headerSize >= 56 ? 4U : 3U)
                        : fields ? (layout->compression == kBmpAlphaBitFields ? 4U : 3U)
                                 : 0U;
  for (unsigned index = 0; index < held; ++index) {
    // In every case the masks start right after the first 40 bytes, whether they sit inside a
    // longer header or follow a short one.
    const auto mask = read.U32(kMasksAt + 4ULL * index);
    if (!mask) {
      return RefuseBmp("the bit masks are cut short");
    }
    // Without bit fields only the alpha mask of a longer header counts, and
    // only for 32-bit pixels.
    if (fields || (index == 3 && layout->bitCount == 32)) {
      masks[index] = *mask;
    }
  }
  // All four masks are checked, the empty alpha mask included.
  for (unsigned index = 0; index < 4; ++index) {
    if (!ReadChannel(masks[index], layout->bitCount, &layout->channels[index])) {
      return RefuseBmp("a bit mask is not one run of bits within the pixel");
    }
  }
  // Alpha may be missing, but red, green and blue may not.
  if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) {
    return RefuseBmp("a colour's bit mask is empty");
  }
  return true;
}

bool ReadPalette(const CByteReader& read, std::uint64_t at, std::uint32_t coloursUsed,
                 SBmpLayout* layout) {
  // bitCount is at most 8 here, so most is at most 256, and a count of 0 means the full
  // 2^bitCount.
  const std::uint64_t most = 1ULL << layout->bitCount;
  const std::uint64_t count = coloursUsed == 0 ? most : coloursUsed;
  if (count > most) {
    return RefuseBmp("the palette has more colours than the pixels can index");
  }
  // Each entry is 4 bytes (blue, green, red, one unread). The palette must end before the pixels
  // start and must lie inside the file.
  if (at + 4 * count > layout->pixelsAt || !read.Has(at, 4 * count)) {
    return RefuseBmp("the palette is cut short");
  }
  layout->palette.resize(static_cast<std::size_t>(count));
  for (std::size_t index = 0; index < layout->palette.size(); ++index) {
    const std::uint64_t entry = at + 4 * index;
    // Every byte read here lies in the range Has just checked, so each optional holds a value.
    layout->palette[index] = {static_cast<std::uint8_t>(*read.U8(entry)),
                              static_cast<std::uint8_t>(*read.U8(entry + 1)),
                              static_cast<std::uint8_t>(*read.U8(entry + 2))};
  }
  return true;
}

// Any other compression value is refused.
bool DepthFits(std::uint32_t compression, unsigned bitCount) {
  switch (compression) {
    case kBmpRgb:
      return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 ||
             bitCount == 32;
    case kBmpRle8:
      return bitCount == 8;
    case kBmpRle4:
      return bitCount == 4;
    case kBmpBitFields:
    case kBmpAlphaBitFields:
      return bitCount == 16 || bitCount == 32;
    default:
      return false;
  }
}

}  // namespace

std::uint8_t SBmpChannel::From(std::uint32_t pixel) const {
  if (bits == 0) {
    return 0;
  }
  // Bits at or above 8 keep the top 8 bits. Fewer bits are scaled with rounding: a 5-bit 31 gives
  // (7905 + 15) / 31 = 255, and 16 gives 4095 / 31 = 132.
  const std::uint32_t value = (pixel & mask) >> shift;
  if (bits >= 8) {
    return static_cast<std::uint8_t>(value >> (bits - 8));
  }
  const std::uint32_t most = (1U << bits) - 1;
  return static_cast<std::uint8_t>((value * 255 + most / 2) / most);
}

std::uint64_t SBmpLayout::RowBytes() const {
  // Rows are padded to four bytes.
  return (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
}

std::optional<SBmpKind> ReadBmpKind(const std::vector<std::uint8_t>& bytes) {
  // BMP fields are little-endian.
  const CByteReader read(bytes, false);
  const auto headerSize = read.U32(kFileHeaderBytes);
  const auto compression = read.U32(kCompressionAt);
  // The size test comes before bytes[0] and bytes[1] are read, so a file shorter than two bytes is
  // refused without reading past it.
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M' || !headerSize ||
      !IsWindowsInfoHeader(*headerSize) || !compression) {
    return std::nullopt;
  }
  return SBmpKind{*headerSize, *compression};
}

std::optional<SBmpLayout> ReadBmpLayout(const std::vector<std::uint8_t>& bytes) {
  const CByteReader read(bytes, false);
  const auto headerSize = read.U32(kFileHeaderBytes);
  // Offset 10 holds where the pixels start.
  const auto pixelsAt = read.U32(10);
  if (!headerSize || !pixelsAt || !IsWindowsInfoHeader(*headerSize) ||
      !read.Has(kFileHeaderBytes, *headerSize)) {
    RefuseBmp("the header is cut short");
    return std::nullopt;
  }
  SBmpLayout layout;
  layout.headerSize = *headerSize;
  const auto width = static_cast<std::int32_t>(*read.U32(kWidthAt));
  const auto height = static_cast<std::int32_t>(*read.U32(kHeightAt));
  layout.bitCount = *read.U16(kBitCountAt);
  layout.compression = *read.U32(kCompressionAt);
  layout.pixelsPerMetreX = *read.U32(kPixelsPerMetreAt);
  layout.pixelsPerMetreY = *read.U32(kPixelsPerMetreAt + 4);
  layout.pixelsAt = *pixelsAt;
  // Width must be positive, and a negative height means top-down rows. INT32_MIN is refused
  // because negating it overflows.
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    RefuseBmp("the width or height is not a size");
    return std::nullopt;
  }
  layout.width = static_cast<std::uint32_t>(width);
  layout.topDown = height < 0;
  layout.height = static_cast<std::uint32_t>(layout.topDown ? -height : height);
  if (*read.U16(kPlanesAt) != 1 || !DepthFits(layout.compression, layout.bitCount)) {
    RefuseBmp("the planes, bit count and compression are no valid combination");
    return std::nullopt;
  }
  if (layout.topDown && (layout.compression == kBmpRle8 || layout.compression == kBmpRle4)) {
    RefuseBmp("run-length coded rows can't be stored top down");
    return std::nullopt;
  }
  const bool masks = layout.bitCount == 16 || layout.bitCount == 32;
  // afterMasks is where the palette would start. A 40-byte header with bit fields is followed by
  // 12 or 16 bytes of masks: 14 + 40 + 12 = 66.
  const std::uint64_t afterMasks =
      kFileHeaderBytes + *headerSize +
      (*headerSize == kInfoHeaderBytes && layout.compression == kBmpBitFields        ? 12
       : *headerSize == kInfoHeaderBytes && layout.compression == kBmpAlphaBitFields ? 16
                                                                                     : 0);
  // Pixels that start at the file's end are refused too, so at least one pixel byte exists.
  if (layout.pixelsAt < afterMasks || layout.pixelsAt >= bytes.size()) {
    RefuseBmp("the pixels start inside the header or past the end of the file");
    return std::nullopt;
  }
  if (masks && !ReadMasks(read, *headerSize, &layout)) {
    return std::nullopt;
  }
  if (layout.bitCount <= 8 && !ReadPalette(read, afterMasks, *read.U32(kColoursUsedAt), &layout)) {
    return std::nullopt;
  }
  // The length of run-length data isn't known in advance, so the decoder checks each code as it
  // reads it.
  if (layout.compression != kBmpRle8 && layout.compression != kBmpRle4) {
    // Rows are padded to four bytes; the last row's padding may be left out.
    const std::uint64_t rowBytes = layout.RowBytes();
    const std::uint64_t lastRow =
        (static_cast<std::uint64_t>(layout.width) * layout.bitCount + 7) / 8;
    // height is at least 1, so height - 1 can't wrap. For width 16 at 24 bits and height 8, this
    // needs pixelsAt + 48 * 7 + 48 bytes.
    if (layout.pixelsAt + rowBytes * (layout.height - 1) + lastRow > bytes.size()) {
      RefuseBmp("the pixels are cut short");
      return std::nullopt;
    }
  }
  return layout;
}

// Returns false so that a failing check can end with return RefuseBmp(...).
bool RefuseBmp(const char* why) {
  RecordLibraryMessage("BMP", true, why);
  return false;
}

}  // namespace NImageHost
