#include "imagehost/imaging/source_checks/container_layouts.h"

#include <algorithm>
#include <optional>
#include <string>

#include "imagehost/imaging/byte_reader.h"

namespace NImageHost {
namespace {

// A sample count beyond this is no image a viewer shows: 4 channels of 64
// bits, with room for extra channels.
constexpr std::uint64_t kMaxBitsPerPixel = 256;
// The largest tile side writers use whatever the image's size.
constexpr std::uint64_t kLargestFixedTile = 1024;

struct STiffEntry {
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t valueAt = 0;  // where the values are: in the entry or elsewhere
};

std::uint64_t TiffTypeSize(std::uint32_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    default:
      return 8;
  }
}

class CTiffDirectory {
 public:
  CTiffDirectory(const CByteReader& read, std::uint64_t at) : m_read(read), m_at(at) {}

  // False if the directory itself is not within the file.
  bool Valid() const {
    const auto count = m_read.U16(m_at);
    return count && m_read.Has(m_at + 2, std::uint64_t{*count} * 12 + 4);
  }

  std::optional<STiffEntry> Find(std::uint32_t tag) const {
    const std::uint32_t count = *m_read.U16(m_at);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry = m_at + 2 + std::uint64_t{i} * 12;
      if (*m_read.U16(entry) == tag) {
        STiffEntry found;
        found.type = *m_read.U16(entry + 2);
        found.count = *m_read.U32(entry + 4);
        found.valueAt =
            TiffTypeSize(found.type) * found.count <= 4 ? entry + 8 : *m_read.U32(entry + 8);
        return found;
      }
    }
    return std::nullopt;
  }

  // Value index of a SHORT or LONG tag; none if absent or malformed.
  std::optional<std::uint64_t> Value(const STiffEntry& entry, std::uint64_t index) const {
    if (index >= entry.count) {
      return std::nullopt;
    }
    if (entry.type == 3) {
      return m_read.U16(entry.valueAt + index * 2);
    }
    if (entry.type == 4) {
      return m_read.U32(entry.valueAt + index * 4);
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> First(std::uint32_t tag, std::uint64_t fallback) const {
    const std::optional<STiffEntry> entry = Find(tag);
    return entry ? Value(*entry, 0) : fallback;
  }

 private:
  const CByteReader& m_read;
  std::uint64_t m_at;
};

// Every (offset, count) pair of the two tags within the file.
ESourceLayout TiffPiecesWithin(const CTiffDirectory& directory, std::uint32_t offsetsTag,
                               std::uint32_t countsTag, std::uint64_t size) {
  const std::optional<STiffEntry> offsets = directory.Find(offsetsTag);
  const std::optional<STiffEntry> counts = directory.Find(countsTag);
  if (!offsets || !counts) {
    return ESourceLayout::kFits;  // the decoder says what it makes of that
  }
  const std::uint64_t pieces = std::min(offsets->count, counts->count);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const auto offset = directory.Value(*offsets, i);
    const auto count = directory.Value(*counts, i);
    if (!offset || !count) {
      return ESourceLayout::kTruncated;
    }
    if (*offset + *count > size) {
      return ESourceLayout::kTruncated;
    }
  }
  return ESourceLayout::kFits;
}

std::uint64_t RoundUp16(std::uint64_t value) {
  return (value + 15) / 16 * 16;
}

}  // namespace

ESourceLayout CheckTiffLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  if (bytes.size() < 8 || bytes[2] + bytes[3] != 42) {
    return ESourceLayout::kFits;  // BigTIFF
  }
  const CByteReader read(bytes, bytes[0] == 'M');
  const CTiffDirectory directory(read, *read.U32(4));
  if (!directory.Valid()) {
    return ESourceLayout::kTruncated;
  }
  const auto width = directory.First(256, 0);
  const auto height = directory.First(257, 0);
  const auto bitsPerSample = directory.First(258, 1);
  const auto samplesPerPixel = directory.First(277, 1);
  if (!width || !height || !bitsPerSample || !samplesPerPixel) {
    return ESourceLayout::kTruncated;
  }
  if (*width * *height > maxPixels) {
    return ESourceLayout::kTooManyPixels;
  }
  if (*bitsPerSample * *samplesPerPixel > kMaxBitsPerPixel) {
    return ESourceLayout::kTooLarge;
  }
  if (directory.Find(322) || directory.Find(323)) {
    // A tile is a multiple of 16 pixels each way. Writers use tiles of a
    // fixed size (up to 1024) for small images too; past that, a tile
    // larger than the image rounded up to 16 holds nothing but the
    // decoder's allocation.
    const auto tileWidth = directory.First(322, 0);
    const auto tileHeight = directory.First(323, 0);
    if (!tileWidth || !tileHeight) {
      return ESourceLayout::kTruncated;
    }
    if (*tileWidth > std::max<std::uint64_t>(RoundUp16(*width), kLargestFixedTile) ||
        *tileHeight > std::max<std::uint64_t>(RoundUp16(*height), kLargestFixedTile)) {
      return ESourceLayout::kTooLarge;
    }
    return TiffPiecesWithin(directory, 324, 325, bytes.size());
  }
  return TiffPiecesWithin(directory, 273, 279, bytes.size());
}

ESourceLayout CheckPsdLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CByteReader read(bytes, true);
  const auto version = read.U16(4);
  const auto channels = read.U16(12);
  const auto height = read.U32(14);
  const auto width = read.U32(18);
  const auto depth = read.U16(22);
  if (!version || !channels || !height || !width || !depth) {
    return ESourceLayout::kTruncated;
  }
  // The format allows 1 to 56 channels of 1, 8, 16 or 32 bits.
  if (*channels == 0 || *channels > 56 ||
      (*depth != 1 && *depth != 8 && *depth != 16 && *depth != 32) ||
      (*version != 1 && *version != 2)) {
    return ESourceLayout::kTooLarge;
  }
  const std::uint64_t pixels = std::uint64_t{*width} * *height;
  if (pixels > maxPixels) {
    return ESourceLayout::kTooManyPixels;
  }
  if ((pixels * *channels * *depth + 7) / 8 > MaxDecodedBytes(maxPixels)) {
    return ESourceLayout::kTooLarge;
  }
  // Colour-mode data, image resources, then layers and masks (a 64-bit
  // length in the large-document version), each with its length first.
  std::uint64_t at = 26;
  for (int section = 0; section < 3; ++section) {
    std::uint64_t length = 0;
    if (section == 2 && *version == 2) {
      const auto high = read.U32(at);
      const auto low = read.U32(at + 4);
      if (!high || !low) {
        return ESourceLayout::kTruncated;
      }
      length = (std::uint64_t{*high} << 32) | *low;
      at += 8;
    } else {
      const auto length32 = read.U32(at);
      if (!length32) {
        return ESourceLayout::kTruncated;
      }
      length = *length32;
      at += 4;
    }
    if (!read.Has(at, length)) {
      return ESourceLayout::kTruncated;
    }
    at += length;
  }
  const auto compression = read.U16(at);
  if (!compression) {
    return ESourceLayout::kTruncated;
  }
  at += 2;
  const std::uint64_t rows = std::uint64_t{*height} * *channels;
  if (*compression == 0) {
    return read.Has(at, (std::uint64_t{*width} * *depth + 7) / 8 * rows)
               ? ESourceLayout::kFits
               : ESourceLayout::kTruncated;
  }
  if (*compression != 1) {
    return ESourceLayout::kFits;
  }
  // Run-length rows: a table of each row's length, then the rows.
  const std::uint64_t entry = *version == 2 ? 4 : 2;
  if (!read.Has(at, rows * entry)) {
    return ESourceLayout::kTruncated;
  }
  std::uint64_t data = 0;
  for (std::uint64_t row = 0; row < rows; ++row) {
    data += *(entry == 4 ? read.U32(at + row * 4) : read.U16(at + row * 2));
  }
  return read.Has(at + rows * entry, data) ? ESourceLayout::kFits : ESourceLayout::kTruncated;
}

namespace {

// Scan lines in each chunk of a scan-line image, by compression.
std::uint64_t ExrLinesPerChunk(std::uint32_t compression) {
  switch (compression) {
    case 0:  // none
    case 1:  // RLE
    case 2:  // ZIPS
      return 1;
    case 3:  // ZIP
    case 5:  // PXR24
      return 16;
    case 9:  // DWAB
      return 256;
    default:  // PIZ, B44, B44A, DWAA
      return 32;
  }
}

// A single-part scan-line image's offset table, after the header: every
// chunk's line number and size within the file, and its data too.
ESourceLayout ExrChunksWithin(const CByteReader& read, std::uint64_t table, std::uint64_t chunks) {
  if (!read.Has(table, chunks * 8)) {
    return ESourceLayout::kTruncated;
  }
  for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
    const auto low = read.U32(table + chunk * 8);
    const auto high = read.U32(table + chunk * 8 + 4);
    const std::uint64_t offset = (std::uint64_t{*high} << 32) | *low;
    const auto size = read.U32(offset + 4);
    if (!size || !read.Has(offset + 8, *size)) {
      return ESourceLayout::kTruncated;
    }
  }
  return ESourceLayout::kFits;
}

}  // namespace

ESourceLayout CheckExrLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  const CByteReader read(bytes, false);
  const auto version = read.U32(4);
  if (!version) {
    return ESourceLayout::kTruncated;
  }
  // Attributes: a name, a type name (each NUL-terminated), a 32-bit size
  // and the value; an empty name ends the header.
  const auto text = [&](std::uint64_t from) -> std::optional<std::uint64_t> {
    for (std::uint64_t i = from; i < bytes.size() && i < from + 256; ++i) {
      if (bytes[i] == 0) {
        return i;
      }
    }
    return std::nullopt;
  };
  std::uint64_t rows = 0;
  std::uint32_t compression = 0;
  for (std::uint64_t at = 8;;) {
    if (at >= bytes.size()) {
      return ESourceLayout::kTruncated;
    }
    if (bytes[at] == 0) {
      // Tiled and multi-part files keep more complex tables: left to the
      // decoder.
      if ((*version & 0x1200u) != 0 || rows == 0) {
        return ESourceLayout::kFits;
      }
      const std::uint64_t lines = ExrLinesPerChunk(compression);
      return ExrChunksWithin(read, at + 1, (rows + lines - 1) / lines);
    }
    const auto nameEnd = text(at);
    const auto typeEnd = nameEnd ? text(*nameEnd + 1) : std::nullopt;
    const auto size = typeEnd ? read.U32(*typeEnd + 1) : std::nullopt;
    if (!size || !read.Has(*typeEnd + 5, *size)) {
      return ESourceLayout::kTruncated;
    }
    const std::string name(bytes.begin() + static_cast<long>(at),
                           bytes.begin() + static_cast<long>(*nameEnd));
    const std::uint64_t value = *typeEnd + 5;
    if (name == "dataWindow" && *size == 16) {
      const auto signedAt = [&](std::uint64_t offset) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(*read.U32(value + offset)));
      };
      const std::int64_t columns = signedAt(8) - signedAt(0) + 1;
      const std::int64_t lines = signedAt(12) - signedAt(4) + 1;
      if (columns <= 0 || lines <= 0) {
        return ESourceLayout::kTruncated;
      }
      if (static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(lines) > maxPixels) {
        return ESourceLayout::kTooManyPixels;
      }
      rows = static_cast<std::uint64_t>(lines);
    }
    if (name == "compression" && *size == 1) {
      compression = *read.U8(value);
    }
    if (name == "tiles" && *size >= 8 &&
        std::uint64_t{*read.U32(value)} * *read.U32(value + 4) > maxPixels) {
      return ESourceLayout::kTooLarge;
    }
    at = value + *size;
  }
}

}  // namespace NImageHost
