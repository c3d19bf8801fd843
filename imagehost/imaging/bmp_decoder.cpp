/*
 * Decodes BMPs with a Windows info header into FreeImage bitmaps, working from a layout that
 * ReadBmpLayout has already checked against the file. DecodeBmp reads that layout, refuses a
 * picture over the pixel limit, and allocates a 24-bit bitmap, or a 32-bit one when there is an
 * alpha mask. It then passes a CPixelSink either to the run-length walker or to the uncompressed
 * row reader. The sink maps the file's rows onto FreeImage scan lines and palette indices onto
 * BGR. If there is an alpha mask but every decoded alpha is zero, the bitmap is made opaque
 * afterwards. Each refusal goes through RefuseBmp, and DecodeBmp then returns a null CBitmap.
 */
#include "imagehost/imaging/bmp_decoder.h"

#include <FreeImage.h>

#include <cstring>

#include "imagehost/imaging/bmp_layout.h"
#include "imagehost/imaging/library_messages.h"

namespace NImageHost {
namespace {

// The length of the plain info header; DecodesBmpItself claims every longer Windows header for
// this reader.
constexpr std::uint32_t kInfoHeaderBytes = 40;

// The 24-bit path copies the file's three bytes straight into each pixel, which is only right when
// FreeImage stores blue, green, red in that order; the build stops if it doesn't.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_GREEN == 1 && FI_RGBA_BLUE == 0 && FI_RGBA_ALPHA == 3,
              "FreeImage pixels are written as BGR(A)");

// Where decoded pixels go: FreeImage's rows run bottom up, as a BMP's do
// unless its height is negative.
class CPixelSink {
 public:
  // m_step is bytes per pixel: 3 for the 24-bit bitmap, 4 for the 32-bit one. The layout is held
  // by reference, so it must outlive the sink.
  CPixelSink(FIBITMAP* bitmap, const SBmpLayout& layout)
      : m_bitmap(bitmap), m_layout(layout), m_step(FreeImage_GetBPP(bitmap) / 8) {}

  BYTE* Pixel(std::uint32_t x, std::uint32_t row) const {
    const std::uint32_t line = m_layout.topDown ? m_layout.height - 1 - row : row;
    return FreeImage_GetScanLine(m_bitmap, static_cast<int>(line)) + std::size_t{m_step} * x;
  }
  void PutIndex(std::uint32_t x, std::uint32_t row, std::uint32_t index) const {
    // An index past the palette's end gives black instead of a read past the vector, e.g. index
    // 200 with a 16-colour palette.
    static const SBmpColour kBlack;
    const SBmpColour& colour = index < m_layout.palette.size() ? m_layout.palette[index] : kBlack;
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
  const std::uint64_t rowBytes = layout.RowBytes();
  bool anyAlpha = false;
  for (std::uint32_t row = 0; row < layout.height; ++row) {
    // ReadBmpLayout has already checked that every row, the last without its padding, lies inside
    // bytes.
    const std::uint8_t* in = bytes.data() + layout.pixelsAt + rowBytes * row;
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      if (layout.bitCount <= 8) {
        // Depths of 8 bits and fewer pack the leftmost pixel into the high bits. For 4 bits at x =
        // 3: bit 12, byte 1, shift 8 - 4 - 4 = 0, so it is the low nibble of byte 1.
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
      // 16- and 32-bit pixels are little-endian words, split into channels by their masks.
      const std::uint8_t* at = in + std::uint64_t{x} * (layout.bitCount / 8);
      const std::uint32_t value =
          layout.bitCount == 16 ? std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8U
                                : std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8U |
                                      std::uint32_t{at[2]} << 16U | std::uint32_t{at[3]} << 24U;
      pixel[FI_RGBA_RED] = layout.channels[0].From(value);
      pixel[FI_RGBA_GREEN] = layout.channels[1].From(value);
      pixel[FI_RGBA_BLUE] = layout.channels[2].From(value);
      // An alpha channel exists only with a nonzero alpha mask, which is also when DecodeBmp
      // allocated 32 bits, so the fourth byte is there to write.
      if (layout.channels[3].bits != 0) {
        pixel[FI_RGBA_ALPHA] = layout.channels[3].From(value);
        // Any nonzero alpha marks real transparency; with none, DecodeBmp treats the zero-filled
        // byte as opaque.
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
  const bool fourBits = layout.compression == kBmpRle4;
  std::uint64_t at = layout.pixelsAt;
  std::uint32_t x = 0;
  std::uint32_t row = 0;
  // put checks every single pixel against the picture and refuses it instead of drawing, so no run
  // or literal can write outside the bitmap.
  const auto put = [&](std::uint32_t index) {
    if (x >= layout.width || row >= layout.height) {
      return false;
    }
    sink.PutIndex(x++, row, index);
    return true;
  };
  // Codes are read while rows remain or another pair is left. Once the last row has ended with an
  // end-of-row code, running out of bytes is success even without an end-of-bitmap code. Running
  // out while rows remain is refused.
  while (row < layout.height || at + 2 <= bytes.size()) {
    if (at + 2 > bytes.size()) {
      return RefuseBmp("the run-length codes are cut short");
    }
    const std::uint8_t count = bytes[at];
    const std::uint8_t code = bytes[at + 1];
    at += 2;
    if (count != 0) {
      // RLE4 runs alternate the high and low nibble: count 3 with code 0x10 draws 1, 0, 1.
      for (unsigned index = 0; index < count; ++index) {
        const std::uint32_t colour =
            fourBits ? (index % 2 == 0 ? code >> 4U : code & 0x0FU) : std::uint32_t{code};
        if (!put(colour)) {
          return RefuseBmp("a run goes past the end of its row");
        }
      }
    } else if (code == 0) {
      x = 0;
      ++row;  // past the last row is fine as long as nothing more is drawn
    } else if (code == 1) {
      return true;
    } else if (code == 2) {
      if (at + 2 > bytes.size()) {
        return RefuseBmp("the run-length codes are cut short");
      }
      // A move may land exactly on the width or past the last row; only a pixel drawn there is
      // refused, by put.
      x += bytes[at];
      row += bytes[at + 1];
      at += 2;
      if (x > layout.width || row > layout.height) {
        return RefuseBmp("a move goes past the picture");
      }
    } else {
      // A literal of code pixels takes code bytes in RLE8 and half that, rounded up, in RLE4: 3
      // four-bit pixels take 2 bytes.
      const std::uint64_t literalBytes = fourBits ? (code + 1U) / 2U : code;
      if (at + literalBytes > bytes.size()) {
        return RefuseBmp("the run-length codes are cut short");
      }
      for (unsigned index = 0; index < code; ++index) {
        const std::uint8_t byte = bytes[at + (fourBits ? index / 2 : index)];
        const std::uint32_t colour =
            fourBits ? (index % 2 == 0 ? byte >> 4U : byte & 0x0FU) : std::uint32_t{byte};
        if (!put(colour)) {
          return RefuseBmp("a literal run goes past the end of its row");
        }
      }
      // Literal data is padded to an even length: 2 bytes add none, 3 bytes add 1.
      at += literalBytes + (literalBytes & 1U);
    }
  }
  // Reached when all rows have ended and fewer than two bytes remain.
  return true;
}

// A fourth byte that is zero in every pixel means no alpha at all.
void MakeOpaque(FIBITMAP* bitmap) {
  // Called only on the 32-bit bitmap, so a step of 4 bytes per pixel matches.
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
  const std::optional<SBmpKind> kind = ReadBmpKind(bytes);
  // Only the header size and compression are looked at, and they are not validated. A damaged file
  // that is not a plain 40-byte uncompressed one still comes here, so that ReadBmpLayout refuses
  // it with a reason.
  return kind && (kind->headerSize > kInfoHeaderBytes || kind->compression != kBmpRgb);
}

std::optional<SSourceHeader> ReadBmpHeader(const std::vector<std::uint8_t>& bytes) {
  // The full layout check runs here, so a damaged header is reported now, before any decode.
  const std::optional<SBmpLayout> layout = ReadBmpLayout(bytes);
  if (!layout) {
    return std::nullopt;
  }
  SSourceHeader header;
  header.stored = {layout->width, layout->height};
  return header;
}

CBitmap DecodeBmp(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const std::optional<SBmpLayout> layout = ReadBmpLayout(bytes);
  if (!layout) {
    return CBitmap();
  }
  // The product is 64-bit, and width and height each fit in 31 bits, so it cannot overflow. The
  // check comes before the allocation.
  if (std::uint64_t{layout->width} * layout->height > maxPixels) {
    RefuseBmp("the picture has more pixels than are decoded");
    return CBitmap();
  }
  const bool alpha = layout->channels[3].bits != 0;
  // ReadBmpLayout took width and height from positive int32 values, so both casts to int keep
  // them.
  CBitmap bitmap(FreeImage_Allocate(static_cast<int>(layout->width),
                                    static_cast<int>(layout->height), alpha ? 32 : 24));
  if (!bitmap) {
    return bitmap;
  }
  const CPixelSink sink(bitmap.Get(), *layout);
  bool anyAlpha = false;
  // The palette depths have no alpha mask, so run-length pictures stay 24-bit and anyAlpha stays
  // false.
  if (layout->compression == kBmpRle8 || layout->compression == kBmpRle4) {
    if (!DecodeRunLengths(bytes, *layout, sink)) {
      return CBitmap();
    }
  } else {
    anyAlpha = DecodeRows(bytes, *layout, sink);
  }
  if (alpha && !anyAlpha) {
    MakeOpaque(bitmap.Get());
  }
  // The file's resolution goes onto the bitmap, so later steps can carry it on.
  FreeImage_SetDotsPerMeterX(bitmap.Get(), layout->pixelsPerMetreX);
  FreeImage_SetDotsPerMeterY(bitmap.Get(), layout->pixelsPerMetreY);
  return bitmap;
}

}  // namespace NImageHost
