/*
 * Checks that a BMP, PNM or PFM, PCX, Sun raster, TGA, ICO or GIF file holds all the pixel data
 * its header announces. Except for ICO and GIF, each check also refuses a width times height above
 * maxPixels before deriving any byte count from the size. Headers are read through CByteReader, or
 * through CPortableHeader's single forward cursor for the portable formats. Each check then either
 * compares the expected end of the data with the file length through Within, or walks the
 * run-length codes, counting decoded units until enough are seen or the bytes run out. A header
 * too odd to size is returned as kFits and left to the decoder.
 */
#include "imagehost/imaging/source_checks/raster_completeness.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "imagehost/imaging/byte_reader.h"
#include "imagehost/imaging/gif_frame.h"

namespace NImageHost {
namespace {

// The data ending exactly at the file's last byte counts as complete.
ESourceLayout Within(std::uint64_t required, std::uint64_t size) {
  return required <= size ? ESourceLayout::kFits : ESourceLayout::kTruncated;
}

// Callers test this before computing byte counts from width and height.
bool TooManyPixels(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
  return width * height > maxPixels;
}

// Walks BMP's RLE8 or RLE4 codes from at: complete at the end-of-bitmap
// code or once every row has ended.
ESourceLayout BmpRunLengths(const std::vector<std::uint8_t>& bytes, std::uint64_t at,
                            std::uint64_t rows, bool fourBits) {
  // Counts end-of-line codes (0,0). A row that never ends keeps the walk reading codes until the
  // bytes run out.
  std::uint64_t rowsEnded = 0;
  while (rowsEnded < rows) {
    if (at + 2 > bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    const std::uint8_t count = bytes[at];
    const std::uint8_t code = bytes[at + 1];
    at += 2;
    // A nonzero count is an encoded run: a count and one colour byte, with no further input.
    if (count != 0) {
      continue;
    }
    if (code == 0) {
      ++rowsEnded;
    } else if (code == 1) {
      return ESourceLayout::kFits;
    } else if (code == 2) {
      at += 2;
    } else {
      // Absolute mode: code pixels follow, two per byte for RLE4, padded to an even byte count.
      // For example, RLE4 with code 5 takes (5+1)/2 = 3 bytes plus 1 pad, 4 in all. Running past
      // the end is caught by the next iteration's length test.
      const std::uint64_t literal = fourBits ? (code + 1u) / 2u : code;
      at += literal + (literal & 1u);
    }
  }
  // Every row ended without an end-of-bitmap code, which also counts as complete.
  return ESourceLayout::kFits;
}

}  // namespace

ESourceLayout CheckBmpData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CByteReader read(bytes, false);
  // Anything not starting with BM, such as an OS/2 bitmap array, is passed to the decoder
  // unchecked.
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') {
    return ESourceLayout::kFits;
  }
  const auto offset = read.U32(10);
  const auto headerSize = read.U32(14);
  // A missing pixel-data offset or header size means the header itself is cut short.
  if (!offset || !headerSize) {
    return ESourceLayout::kTruncated;
  }
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::uint32_t> bitCount;
  std::optional<std::uint32_t> compression = 0;
  // The 12-byte OS/2 core header has 16-bit sizes and no compression field, so compression stays
  // 0.
  if (*headerSize == 12) {
    const auto w = read.U16(18);
    const auto h = read.U16(20);
    bitCount = read.U16(24);
    width = w.value_or(0);
    height = h.value_or(0);
  } else if (*headerSize >= 40) {
    const auto w = read.U32(18);
    const auto h = read.U32(22);
    bitCount = read.U16(28);
    compression = read.U32(30);
    width = static_cast<std::int32_t>(w.value_or(0));
    height = static_cast<std::int32_t>(h.value_or(0));
  } else {
    return ESourceLayout::kFits;
  }
  if (!bitCount || !compression) {
    return ESourceLayout::kTruncated;
  }
  // A negative width becomes 0 and is passed on for the decoder to refuse.
  const std::uint64_t columns = width > 0 ? static_cast<std::uint64_t>(width) : 0;
  const std::uint64_t rows = static_cast<std::uint64_t>(std::llabs(height));
  if (columns == 0 || rows == 0) {
    return ESourceLayout::kFits;  // the decoder refuses it
  }
  if (TooManyPixels(columns, rows, maxPixels)) {
    return ESourceLayout::kTooManyPixels;
  }
  const std::uint64_t bits = *bitCount;
  switch (*compression) {
    case 0:  // uncompressed
    case 3:  // bit fields
    case 6: {
      if (bits == 0 || bits > 64) {
        return ESourceLayout::kFits;
      }
      // Rows are padded to four bytes; the last row's padding may be left out.
      const std::uint64_t rowBytes = (columns * bits + 31) / 32 * 4;
      // Only the last row may stop at its last pixel byte. For 3 columns at 24 bits, rowBytes is
      // (72+31)/32*4 = 12 and the last row needs (72+7)/8 = 9, so 4 rows need offset + 45.
      return Within(*offset + rowBytes * (rows - 1) + (columns * bits + 7) / 8, bytes.size());
    }
    case 1:
    case 2:
      // Compression 1 walks RLE8 codes and 2 RLE4 codes, both starting at the pixel-data offset.
      return BmpRunLengths(bytes, *offset, rows, *compression == 2);
    default:
      // Any other compression value is left to the decoder.
      return ESourceLayout::kFits;
  }
}

namespace {

// Reads the numbers of a PNM or PFM header after its two-byte magic,
// comments skipped; at ends just past the single whitespace byte that
// separates the header from binary data.
class CPortableHeader {
 public:
  explicit CPortableHeader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}

  std::optional<std::uint64_t> Number() {
    SkipSpace();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // Stops after twelve digits, so an accepted value has at most eleven.
    while (m_at < m_bytes.size() && std::isdigit(m_bytes[m_at]) != 0 && digits < 12) {
      value = value * 10 + (m_bytes[m_at] - '0');
      ++m_at;
      ++digits;
    }
    // No digits, or a run reaching twelve, is treated as a damaged header.
    if (digits == 0 || digits == 12) {
      return std::nullopt;
    }
    return value;
  }
  // PFM's scale: a decimal number with a sign.
  bool Token() {
    SkipSpace();
    const std::size_t start = m_at;
    // The scale is only skipped over, never parsed; any non-space run is accepted.
    while (m_at < m_bytes.size() && std::isspace(m_bytes[m_at]) == 0) {
      ++m_at;
    }
    return m_at > start;
  }
  // Past the one whitespace byte ending the header.
  std::optional<std::size_t> DataStart() const {
    // Nothing is left after the header, so there is no separator byte and no data.
    return m_at < m_bytes.size() ? std::optional<std::size_t>(m_at + 1) : std::nullopt;
  }
  // Counts text samples up to wanted: digits one by one for P1, numbers
  // otherwise.
  std::uint64_t CountSamples(std::uint64_t wanted, bool digitsAlone) {
    std::uint64_t count = 0;
    while (count < wanted) {
      SkipSpace();
      // A non-digit ends the count early, so the text is then reported short.
      if (m_at >= m_bytes.size() || std::isdigit(m_bytes[m_at]) == 0) {
        break;
      }
      ++count;
      ++m_at;
      // For P1 each digit is one sample, so "0110" counts four. Otherwise a whole digit run is one
      // sample.
      while (!digitsAlone && m_at < m_bytes.size() && std::isdigit(m_bytes[m_at]) != 0) {
        ++m_at;
      }
    }
    return count;
  }

 private:
  void SkipSpace() {
    while (m_at < m_bytes.size()) {
      // A comment runs to its line break, which the next pass skips as whitespace.
      if (m_bytes[m_at] == '#') {
        while (m_at < m_bytes.size() && m_bytes[m_at] != '\n' && m_bytes[m_at] != '\r') {
          ++m_at;
        }
      } else if (std::isspace(m_bytes[m_at]) != 0) {
        ++m_at;
      } else {
        return;
      }
    }
  }

  const std::vector<std::uint8_t>& m_bytes;
  // Starts past the two-byte magic. Every method advances this one cursor, so calls must follow
  // the header's field order.
  std::size_t m_at = 2;
};

}  // namespace

ESourceLayout CheckPortableData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  // The magic and at least one more byte are needed before any number.
  if (bytes.size() < 3) {
    return ESourceLayout::kTruncated;
  }
  const char kind = static_cast<char>(bytes[1]);
  CPortableHeader header(bytes);
  const auto width = header.Number();
  const auto height = header.Number();
  if (!width || !height) {
    return ESourceLayout::kTruncated;
  }
  if (TooManyPixels(*width, *height, maxPixels)) {
    return ESourceLayout::kTooManyPixels;
  }
  const std::uint64_t pixels = *width * *height;
  std::uint64_t sampleBytes = 1;
  // PFM: the scale token follows the sizes, and each sample is a 4-byte float.
  if (kind == 'F' || kind == 'f') {
    if (!header.Token()) {
      return ESourceLayout::kTruncated;
    }
    sampleBytes = 4;
  } else if (kind != '1' && kind != '4') {
    const auto maximum = header.Number();
    if (!maximum) {
      return ESourceLayout::kTruncated;
    }
    // A maximum above 255 gives two bytes per binary sample.
    sampleBytes = *maximum > 255 ? 2 : 1;
  }
  const std::uint64_t channels = kind == '3' || kind == '6' || kind == 'F' ? 3 : 1;
  // Text kinds are counted number by number: a 2×2 P3 needs 2*2*3 = 12 samples.
  if (kind >= '1' && kind <= '3') {
    const std::uint64_t wanted = pixels * channels;
    return header.CountSamples(wanted, kind == '1') == wanted ? ESourceLayout::kFits
                                                              : ESourceLayout::kTruncated;
  }
  const auto start = header.DataStart();
  if (!start) {
    return ESourceLayout::kTruncated;
  }
  const std::uint64_t data =
      kind == '4' ? (*width + 7) / 8 * *height : pixels * channels * sampleBytes;
  return Within(*start + data, bytes.size());
}

ESourceLayout CheckPcxData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CByteReader read(bytes, false);
  // The fixed 128-byte header must be present; the dereferences of read below depend on it.
  if (bytes.size() < 128) {
    return ESourceLayout::kTruncated;
  }
  const std::uint32_t left = *read.U16(4);
  const std::uint32_t top = *read.U16(6);
  const std::uint32_t right = *read.U16(8);
  const std::uint32_t bottom = *read.U16(10);
  // The window coordinates are inclusive: left 0 and right 99 give a width of 100. An inverted
  // window is left to the decoder.
  if (right < left || bottom < top) {
    return ESourceLayout::kFits;
  }
  const std::uint64_t width = right - left + 1u;
  const std::uint64_t height = bottom - top + 1u;
  if (TooManyPixels(width, height, maxPixels)) {
    return ESourceLayout::kTooManyPixels;
  }
  // Byte 65 holds the plane count and offset 66 the bytes per plane line, so total is the decoded
  // byte count of the whole image.
  const std::uint64_t planes = bytes[65];
  const std::uint64_t total = planes * *read.U16(66) * height;
  std::uint64_t end = bytes.size();
  // A 256-colour image keeps its palette in the last 769 bytes.
  if (bytes[1] == 5 && bytes[3] == 8 && planes == 1) {
    // The palette must begin with the 0x0C marker, and pixel data must end before it.
    if (bytes.size() < 128 + 769 || bytes[bytes.size() - 769] != 0x0C) {
      return ESourceLayout::kTruncated;
    }
    end -= 769;
  }
  // Any encoding other than 1 is measured as raw bytes.
  if (bytes[2] != 1) {
    return Within(128 + total, end);
  }
  std::uint64_t at = 128;
  for (std::uint64_t decoded = 0; decoded < total;) {
    if (at >= end) {
      return ESourceLayout::kTruncated;
    }
    const std::uint8_t code = bytes[at++];
    // The top two bits set mark a run: the low six bits give its length, and one data byte
    // follows. Any other byte is a single literal.
    if ((code & 0xC0) == 0xC0) {
      if (at >= end) {
        return ESourceLayout::kTruncated;
      }
      ++at;
      decoded += code & 0x3Fu;
    } else {
      ++decoded;
    }
  }
  return ESourceLayout::kFits;
}

ESourceLayout CheckRasData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CByteReader read(bytes, true);
  const auto width = read.U32(4);
  const auto height = read.U32(8);
  const auto depth = read.U32(12);
  const auto type = read.U32(20);
  const auto mapLength = read.U32(28);
  // A missing field means the 32-byte header is cut short.
  if (!width || !height || !depth || !type || !mapLength) {
    return ESourceLayout::kTruncated;
  }
  if (TooManyPixels(*width, *height, maxPixels)) {
    return ESourceLayout::kTooManyPixels;
  }
  if (*depth == 0 || *depth > 32) {
    return ESourceLayout::kFits;
  }
  // Rows are padded to 16 bits: width 5 at depth 1 takes (5+15)/16*2 = 2 bytes per row.
  const std::uint64_t total = (std::uint64_t{*width} * *depth + 15) / 16 * 2 * *height;
  // Pixel data follows the 32-byte header and the colour map.
  std::uint64_t at = 32 + std::uint64_t{*mapLength};
  // Only type 2 is walked as byte-encoded; every other type is measured as stored bytes.
  if (*type != 2) {
    return Within(at + total, bytes.size());
  }
  // Byte-encoded: 0x80 n v is n + 1 copies of v, 0x80 0 a single 0x80.
  for (std::uint64_t decoded = 0; decoded < total;) {
    if (at >= bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    if (bytes[at++] != 0x80) {
      ++decoded;
      continue;
    }
    if (at >= bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    const std::uint8_t count = bytes[at++];
    if (count == 0) {
      ++decoded;
      continue;
    }
    // The value byte must also be present; at moves past it in either case.
    if (at++ >= bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    decoded += count + 1u;
  }
  return ESourceLayout::kFits;
}

ESourceLayout CheckTgaData(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CByteReader read(bytes, false);
  if (bytes.size() < 18) {
    return ESourceLayout::kTruncated;
  }
  const std::uint64_t width = *read.U16(12);
  const std::uint64_t height = *read.U16(14);
  if (TooManyPixels(width, height, maxPixels)) {
    return ESourceLayout::kTooManyPixels;
  }
  // Bits per pixel are rounded up to whole bytes, so 15 or 16 bits give 2.
  const std::uint64_t pixelBytes = (bytes[16] + 7u) / 8u;
  // With a colour map present, its size is the entry count at offset 5 times the entry bits at
  // byte 7, rounded to bytes.
  const std::uint64_t mapBytes = bytes[1] != 0 ? *read.U16(5) * ((bytes[7] + 7u) / 8u) : 0;
  // Pixel data starts after the 18-byte header, the bytes[0]-byte image ID and the colour map.
  std::uint64_t at = 18 + std::uint64_t{bytes[0]} + mapBytes;
  const std::uint8_t type = bytes[2];
  // Types 1 to 3 are measured as stored bytes, 9 to 11 are walked packet by packet, and any other
  // type is left to the decoder.
  if (type >= 1 && type <= 3) {
    return Within(at + width * height * pixelBytes, bytes.size());
  }
  if (type < 9 || type > 11) {
    return ESourceLayout::kFits;
  }
  // Packets: a count byte, then one pixel repeated or that many pixels.
  for (std::uint64_t decoded = 0; decoded < width * height;) {
    if (at >= bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    const std::uint8_t packet = bytes[at++];
    const std::uint64_t count = (packet & 0x7Fu) + 1u;
    // A run packet (high bit set) carries one pixel, a raw packet carries count pixels. So 0x83 is
    // one pixel repeated 4 times, and 0x03 is four stored pixels.
    at += (packet & 0x80) != 0 ? pixelBytes : count * pixelBytes;
    if (at > bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    decoded += count;
  }
  return ESourceLayout::kFits;
}

ESourceLayout CheckIcoData(const std::vector<std::uint8_t>& bytes) {
  const CByteReader read(bytes, false);
  const auto count = read.U16(4);
  if (!count) {
    return ESourceLayout::kTruncated;
  }
  // Each 16-byte entry after the 6-byte header gives an image's size at +8 and offset at +12, and
  // each must pass read.Has. A count of 0 passes.
  for (std::uint64_t icon = 0; icon < *count; ++icon) {
    const std::uint64_t entry = 6 + icon * 16;
    const auto size = read.U32(entry + 8);
    const auto offset = read.U32(entry + 12);
    if (!size || !offset || !read.Has(*offset, *size)) {
      return ESourceLayout::kTruncated;
    }
  }
  return ESourceLayout::kFits;
}

// A first frame that can't be read counts as truncated, as does one whose data stops before its
// terminating block.
ESourceLayout CheckGifData(const std::vector<std::uint8_t>& bytes) {
  const std::optional<SGifFirstFrame> first = ReadGifFirstFrame(bytes);
  return first && first->complete ? ESourceLayout::kFits : ESourceLayout::kTruncated;
}

}  // namespace NImageHost
