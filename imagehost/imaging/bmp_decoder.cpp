#include "imagehost/imaging/bmp_decoder.h"

#include <FreeImage.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "imagehost/imaging/byte_reader.h"
#include "imagehost/imaging/library_messages.h"

namespace NImageHost {
namespace {

static_assert(FI_RGBA_RED == 2 && FI_RGBA_GREEN == 1 && FI_RGBA_BLUE == 0 && FI_RGBA_ALPHA == 3,
              "FreeImage pixels are written as BGR(A)");

constexpr std::uint64_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;
// The info header at one offset from the file's start: width, height and so on.
constexpr std::uint64_t kWidthAt = 18;
constexpr std::uint64_t kHeightAt = 22;
constexpr std::uint64_t kPlanesAt = 26;
constexpr std::uint64_t kBitCountAt = 28;
constexpr std::uint64_t kCompressionAt = 30;
constexpr std::uint64_t kPixelsPerMetreAt = 38;
constexpr std::uint64_t kColoursUsedAt = 46;
constexpr std::uint64_t kMasksAt = 54;  // red, green, blue, alpha in a header of 52 bytes or more

struct SColour {
  std::uint8_t blue = 0;
  std::uint8_t green = 0;
  std::uint8_t red = 0;
};

// One channel's mask: where it sits, how many bits it has.
struct SChannel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  unsigned bits = 0;

  std::uint8_t From(std::uint32_t pixel) const {
    if (bits == 0) {
      return 0;
    }
    const std::uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) {
      return static_cast<std::uint8_t>(value >> (bits - 8));
    }
    const std::uint32_t most = (1U << bits) - 1;
    return static_cast<std::uint8_t>((value * 255 + most / 2) / most);
  }
};

struct SBmpLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool topDown = false;
  unsigned bitCount = 0;
  std::uint32_t compression = kRgb;
  std::array<SChannel, 4> channels{};  // red, green, blue, alpha; for 16 and 32 bits
  std::vector<SColour> palette;        // for 8 bits and fewer
  std::uint64_t pixelsAt = 0;
  std::uint32_t pixelsPerMetreX = 0;
  std::uint32_t pixelsPerMetreY = 0;
};

bool Refuse(const char* why) {
  RecordLibraryMessage("BMP", true, why);
  return false;
}

bool IsWindowsInfoHeader(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// A mask must be one run of set bits within the pixel.
bool ReadChannel(std::uint32_t mask, unsigned bitCount, SChannel* channel) {
  if (mask == 0) {
    *channel = SChannel{};
    return true;
  }
  if (bitCount < 32 && (mask >> bitCount) != 0) {
    return false;
  }
  unsigned shift = 0;
  while (((mask >> shift) & 1U) == 0) {
    ++shift;
  }
  const std::uint32_t run = mask >> shift;
  if ((run & (run + 1)) != 0) {
    return false;
  }
  unsigned bits = 0;
  while (bits < 32 && ((run >> bits) & 1U) != 0) {
    ++bits;
  }
  *channel = SChannel{mask, shift, bits};
  return true;
}

bool ReadMasks(const CByteReader& read, std::uint32_t headerSize, SBmpLayout* layout) {
  const bool fields = layout->compression == kBitFields || layout->compression == kAlphaBitFields;
  std::array<std::uint32_t, 4> masks{};
  if (!fields) {
    masks = layout->bitCount == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                                   : std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0};
  }
  // A 40-byte header is followed by three masks (four with alpha bit
  // fields) when the pixels are laid out by masks; longer headers hold them.
  const unsigned held = headerSize > kInfoHeaderBytes ? (headerSize >= 56 ? 4U : 3U)
                        : fields ? (layout->compression == kAlphaBitFields ? 4U : 3U)
                                 : 0U;
  for (unsigned index = 0; index < held; ++index) {
    const auto mask = read.U32(kMasksAt + 4ULL * index);
    if (!mask) {
      return Refuse("the bit masks are cut short");
    }
    // Without bit fields only the alpha mask of a longer header counts, and
    // only for 32-bit pixels.
    if (fields || (index == 3 && layout->bitCount == 32)) {
      masks[index] = *mask;
    }
  }
  for (unsigned index = 0; index < 4; ++index) {
    if (!ReadChannel(masks[index], layout->bitCount, &layout->channels[index])) {
      return Refuse("a bit mask is not one run of bits within the pixel");
    }
  }
  if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) {
    return Refuse("a colour's bit mask is empty");
  }
  return true;
}

bool ReadPalette(const CByteReader& read, std::uint64_t at, std::uint32_t coloursUsed,
                 SBmpLayout* layout) {
  const std::uint64_t most = 1ULL << layout->bitCount;
  const std::uint64_t count = coloursUsed == 0 ? most : coloursUsed;
  if (count > most) {
    return Refuse("the palette has more colours than the pixels can index");
  }
  if (at + 4 * count > layout->pixelsAt || !read.Has(at, 4 * count)) {
    return Refuse("the palette is cut short");
  }
  layout->palette.resize(static_cast<std::size_t>(count));
  for (std::size_t index = 0; index < layout->palette.size(); ++index) {
    const std::uint64_t entry = at + 4 * index;
    layout->palette[index] = {static_cast<std::uint8_t>(*read.U8(entry)),
                              static_cast<std::uint8_t>(*read.U8(entry + 1)),
                              static_cast<std::uint8_t>(*read.U8(entry + 2))};
  }
  return true;
}

std::uint64_t RowBytes(const SBmpLayout& layout) {
  return (static_cast<std::uint64_t>(layout.width) * layout.bitCount + 31) / 32 * 4;
}

bool DepthFits(std::uint32_t compression, unsigned bitCount) {
  switch (compression) {
    case kRgb:
      return bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 ||
             bitCount == 32;
    case kRle8:
      return bitCount == 8;
    case kRle4:
      return bitCount == 4;
    case kBitFields:
    case kAlphaBitFields:
      return bitCount == 16 || bitCount == 32;
    default:
      return false;
  }
}

std::optional<SBmpLayout> ReadLayout(const std::vector<std::uint8_t>& bytes) {
  const CByteReader read(bytes, false);
  const auto headerSize = read.U32(kFileHeaderBytes);
  const auto pixelsAt = read.U32(10);
  if (!headerSize || !pixelsAt || !IsWindowsInfoHeader(*headerSize) ||
      !read.Has(kFileHeaderBytes, *headerSize)) {
    Refuse("the header is cut short");
    return std::nullopt;
  }
  SBmpLayout layout;
  const auto width = static_cast<std::int32_t>(*read.U32(kWidthAt));
  const auto height = static_cast<std::int32_t>(*read.U32(kHeightAt));
  layout.bitCount = *read.U16(kBitCountAt);
  layout.compression = *read.U32(kCompressionAt);
  layout.pixelsPerMetreX = *read.U32(kPixelsPerMetreAt);
  layout.pixelsPerMetreY = *read.U32(kPixelsPerMetreAt + 4);
  layout.pixelsAt = *pixelsAt;
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    Refuse("the width or height is not a size");
    return std::nullopt;
  }
  layout.width = static_cast<std::uint32_t>(width);
  layout.topDown = height < 0;
  layout.height = static_cast<std::uint32_t>(layout.topDown ? -height : height);
  if (*read.U16(kPlanesAt) != 1 || !DepthFits(layout.compression, layout.bitCount)) {
    Refuse("the planes, bit count and compression are no valid combination");
    return std::nullopt;
  }
  if (layout.topDown && (layout.compression == kRle8 || layout.compression == kRle4)) {
    Refuse("run-length coded rows can't be stored top down");
    return std::nullopt;
  }
  const bool masks = layout.bitCount == 16 || layout.bitCount == 32;
  const std::uint64_t afterMasks =
      kFileHeaderBytes + *headerSize +
      (*headerSize == kInfoHeaderBytes && layout.compression == kBitFields        ? 12
       : *headerSize == kInfoHeaderBytes && layout.compression == kAlphaBitFields ? 16
                                                                                  : 0);
  if (layout.pixelsAt < afterMasks || layout.pixelsAt >= bytes.size()) {
    Refuse("the pixels start inside the header or past the end of the file");
    return std::nullopt;
  }
  if (masks && !ReadMasks(read, *headerSize, &layout)) {
    return std::nullopt;
  }
  if (layout.bitCount <= 8 && !ReadPalette(read, afterMasks, *read.U32(kColoursUsedAt), &layout)) {
    return std::nullopt;
  }
  if (layout.compression != kRle8 && layout.compression != kRle4) {
    // Rows are padded to four bytes; the last row's padding may be left out.
    const std::uint64_t rowBytes = RowBytes(layout);
    const std::uint64_t lastRow =
        (static_cast<std::uint64_t>(layout.width) * layout.bitCount + 7) / 8;
    if (layout.pixelsAt + rowBytes * (layout.height - 1) + lastRow > bytes.size()) {
      Refuse("the pixels are cut short");
      return std::nullopt;
    }
  }
  return layout;
}

// Where decoded pixels go: FreeImage's rows run bottom up, as a BMP's do
// unless its height is negative.
class CPixelSink {
 public:
  CPixelSink(FIBITMAP* bitmap, const SBmpLayout& layout)
      : m_bitmap(bitmap), m_layout(layout), m_step(FreeImage_GetBPP(bitmap) / 8) {}

  BYTE* Pixel(std::uint32_t x, std::uint32_t row) const {
    const std::uint32_t line = m_layout.topDown ? m_layout.height - 1 - row : row;
    return FreeImage_GetScanLine(m_bitmap, static_cast<int>(line)) + std::size_t{m_step} * x;
  }
  void PutIndex(std::uint32_t x, std::uint32_t row, std::uint32_t index) const {
    static const SColour kBlack;
    const SColour& colour = index < m_layout.palette.size() ? m_layout.palette[index] : kBlack;
    BYTE* pixel = Pixel(x, row);
    pixel[FI_RGBA_BLUE] = colour.blue;
    pixel[FI_RGBA_GREEN] = colour.green;
    pixel[FI_RGBA_RED] = colour.red;
  }

 private:
  FIBITMAP* m_bitmap;
  const SBmpLayout& m_layout;
  unsigned m_step;
};

// Uncompressed rows; returns whether any pixel's alpha was not zero.
bool DecodeRows(const std::vector<std::uint8_t>& bytes, const SBmpLayout& layout,
                const CPixelSink& sink) {
  const std::uint64_t rowBytes = RowBytes(layout);
  bool anyAlpha = false;
  for (std::uint32_t row = 0; row < layout.height; ++row) {
    const std::uint8_t* in = bytes.data() + layout.pixelsAt + rowBytes * row;
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      if (layout.bitCount <= 8) {
        const std::uint64_t bit = std::uint64_t{x} * layout.bitCount;
        const unsigned shift = 8 - layout.bitCount - static_cast<unsigned>(bit % 8);
        sink.PutIndex(x, row, (in[bit / 8] >> shift) & ((1U << layout.bitCount) - 1));
        continue;
      }
      BYTE* pixel = sink.Pixel(x, row);
      if (layout.bitCount == 24) {
        std::memcpy(pixel, in + 3ULL * x, 3);
        continue;
      }
      const std::uint8_t* at = in + std::uint64_t{x} * (layout.bitCount / 8);
      const std::uint32_t value =
          layout.bitCount == 16 ? std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8U
                                : std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8U |
                                      std::uint32_t{at[2]} << 16U | std::uint32_t{at[3]} << 24U;
      pixel[FI_RGBA_RED] = layout.channels[0].From(value);
      pixel[FI_RGBA_GREEN] = layout.channels[1].From(value);
      pixel[FI_RGBA_BLUE] = layout.channels[2].From(value);
      if (layout.channels[3].bits != 0) {
        pixel[FI_RGBA_ALPHA] = layout.channels[3].From(value);
        anyAlpha = anyAlpha || pixel[FI_RGBA_ALPHA] != 0;
      }
    }
  }
  return anyAlpha;
}

// Run-length codes: pairs of a count and a colour index (two 4-bit indices
// taken in turn for RLE4), or a zero and an escape: end of row, end of
// bitmap, a move, or a literal run padded to two bytes.
bool DecodeRunLengths(const std::vector<std::uint8_t>& bytes, const SBmpLayout& layout,
                      const CPixelSink& sink) {
  const bool fourBits = layout.compression == kRle4;
  std::uint64_t at = layout.pixelsAt;
  std::uint32_t x = 0;
  std::uint32_t row = 0;
  const auto put = [&](std::uint32_t index) {
    if (x >= layout.width || row >= layout.height) {
      return false;
    }
    sink.PutIndex(x++, row, index);
    return true;
  };
  while (row < layout.height || at + 2 <= bytes.size()) {
    if (at + 2 > bytes.size()) {
      return Refuse("the run-length codes are cut short");
    }
    const std::uint8_t count = bytes[at];
    const std::uint8_t code = bytes[at + 1];
    at += 2;
    if (count != 0) {
      for (unsigned index = 0; index < count; ++index) {
        const std::uint32_t colour =
            fourBits ? (index % 2 == 0 ? code >> 4U : code & 0x0FU) : std::uint32_t{code};
        if (!put(colour)) {
          return Refuse("a run goes past the end of its row");
        }
      }
    } else if (code == 0) {
      x = 0;
      ++row;  // past the last row is fine as long as nothing more is drawn
    } else if (code == 1) {
      return true;
    } else if (code == 2) {
      if (at + 2 > bytes.size()) {
        return Refuse("the run-length codes are cut short");
      }
      x += bytes[at];
      row += bytes[at + 1];
      at += 2;
      if (x > layout.width || row > layout.height) {
        return Refuse("a move goes past the picture");
      }
    } else {
      const std::uint64_t literalBytes = fourBits ? (code + 1U) / 2U : code;
      if (at + literalBytes > bytes.size()) {
        return Refuse("the run-length codes are cut short");
      }
      for (unsigned index = 0; index < code; ++index) {
        const std::uint8_t byte = bytes[at + (fourBits ? index / 2 : index)];
        const std::uint32_t colour =
            fourBits ? (index % 2 == 0 ? byte >> 4U : byte & 0x0FU) : std::uint32_t{byte};
        if (!put(colour)) {
          return Refuse("a literal run goes past the end of its row");
        }
      }
      at += literalBytes + (literalBytes & 1U);
    }
  }
  return true;
}

// A fourth byte that is zero in every pixel means no alpha at all.
void MakeOpaque(FIBITMAP* bitmap) {
  const unsigned width = FreeImage_GetWidth(bitmap);
  const unsigned height = FreeImage_GetHeight(bitmap);
  for (unsigned line = 0; line < height; ++line) {
    BYTE* pixel = FreeImage_GetScanLine(bitmap, static_cast<int>(line));
    for (unsigned x = 0; x < width; ++x, pixel += 4) {
      pixel[FI_RGBA_ALPHA] = 0xFF;
    }
  }
}

}  // namespace

bool DecodesBmpItself(const std::vector<std::uint8_t>& bytes) {
  const CByteReader read(bytes, false);
  const auto headerSize = read.U32(kFileHeaderBytes);
  const auto compression = read.U32(kCompressionAt);
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M' || !headerSize ||
      !IsWindowsInfoHeader(*headerSize) || !compression) {
    return false;
  }
  return *headerSize > kInfoHeaderBytes || *compression != kRgb;
}

std::optional<SSourceHeader> ReadBmpHeader(const std::vector<std::uint8_t>& bytes) {
  const std::optional<SBmpLayout> layout = ReadLayout(bytes);
  if (!layout) {
    return std::nullopt;
  }
  SSourceHeader header;
  header.stored = {layout->width, layout->height};
  return header;
}

CBitmap DecodeBmp(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const std::optional<SBmpLayout> layout = ReadLayout(bytes);
  if (!layout) {
    return CBitmap();
  }
  if (std::uint64_t{layout->width} * layout->height > maxPixels) {
    Refuse("the picture has more pixels than are decoded");
    return CBitmap();
  }
  const bool alpha = layout->channels[3].bits != 0;
  CBitmap bitmap(FreeImage_Allocate(static_cast<int>(layout->width),
                                    static_cast<int>(layout->height), alpha ? 32 : 24));
  if (!bitmap) {
    return bitmap;
  }
  const CPixelSink sink(bitmap.Get(), *layout);
  bool anyAlpha = false;
  if (layout->compression == kRle8 || layout->compression == kRle4) {
    if (!DecodeRunLengths(bytes, *layout, sink)) {
      return CBitmap();
    }
  } else {
    anyAlpha = DecodeRows(bytes, *layout, sink);
  }
  if (alpha && !anyAlpha) {
    MakeOpaque(bitmap.Get());
  }
  FreeImage_SetDotsPerMeterX(bitmap.Get(), layout->pixelsPerMetreX);
  FreeImage_SetDotsPerMeterY(bitmap.Get(), layout->pixelsPerMetreY);
  return bitmap;
}

}  // namespace NImageHost
