/*
 * Cuts text chunks out of a PNG before decoding. PngWithBoundedText walks the chunks after the
 * signature, dropping each text chunk outright when metadata isn't kept, and otherwise measuring
 * it: compressed ones are inflated by InflatedSize from where CompressedTextAt finds their zlib
 * data. The kept byte ranges between dropped chunks are copied into a new buffer, so every other
 * byte stays as it was.
 */
#include "imagehost/imaging/png_text_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace NImageHost {
namespace {

std::uint64_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
         (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Bytes the zlib stream inflates to, counted up to limit + 1.
std::uint64_t InflatedSize(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
  z_stream stream{};
  // If zlib can't start, limit + 1 is reported, which the caller counts as over the bound.
  if (inflateInit(&stream) != Z_OK) {
    return limit + 1;
  }
  std::uint8_t scratch[16384];
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  std::uint64_t total = 0;
  int status = Z_OK;
  // Stops once the count passes limit, so at most one 16 KB buffer beyond it is inflated; also
  // ends on stream end or an error.
  while (status == Z_OK && total <= limit) {
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    status = inflate(&stream, Z_NO_FLUSH);
    total += sizeof scratch - stream.avail_out;
    // zlib wants more input than the chunk holds, so the count so far is final.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      break;
    }
  }
  inflateEnd(&stream);
  return total;
}

// Where a compressed text chunk's zlib data starts; none if the chunk
// holds none (an uncompressed iTXt) or is malformed.
std::optional<std::size_t> CompressedTextAt(const std::uint8_t* type, const std::uint8_t* data,
                                            std::size_t size) {
  const auto* keywordEnd = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  if (keywordEnd == nullptr) {
    return std::nullopt;
  }
  std::size_t at = static_cast<std::size_t>(keywordEnd - data) + 1;
  if (std::memcmp(type, "zTXt", 4) == 0) {
    // zTXt: one method byte follows the keyword's NUL, then the data.
    return at + 1 <= size ? std::optional<std::size_t>(at + 1) : std::nullopt;
  }
  // iTXt: compression flag and method, then a language tag and a
  // translated keyword, each NUL-terminated.
  if (at + 2 > size || data[at] == 0) {
    return std::nullopt;
  }
  at += 2;
  for (int field = 0; field < 2; ++field) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data + at, 0, size - at));
    if (end == nullptr) {
      return std::nullopt;
    }
    at = static_cast<std::size_t>(end - data) + 1;
  }
  return at;
}

}  // namespace

std::vector<std::uint8_t> PngWithBoundedText(const std::vector<std::uint8_t>& png,
                                             bool keepMetadata) {
  std::vector<std::uint8_t> kept;
  std::size_t copiedTo = 0;  // png's bytes before this are in kept, or dropped
  std::uint64_t textBytes = 0;
  std::uint64_t inflated = 0;
  std::size_t at = 8;
  // Each chunk has 12 bytes besides its data: length, type and CRC.
  while (at + 12 <= png.size()) {
    const std::uint64_t length = BigEndian32(png, at);
    // A length running past the end stops the walk; the rest is kept as it is.
    if (length > png.size() - at - 12) {
      break;
    }
    const std::uint8_t* type = png.data() + at + 4;
    const std::uint8_t* data = type + 4;
    const std::size_t next = at + 12 + static_cast<std::size_t>(length);
    const bool text = std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                      std::memcmp(type, "iTXt", 4) == 0;
    bool drop = text && !keepMetadata;
    if (text && keepMetadata) {
      const std::optional<std::size_t> compressed = CompressedTextAt(type, data, length);
      // Compressed chunks share the inflate budget; once it is spent the limit is 0.
      const std::uint64_t limit =
          compressed ? std::min(kMaxPngTextChunkBytes, kMaxPngTextInflated - inflated)
                     : kMaxPngTextChunkBytes;
      std::uint64_t size = length;
      if (compressed) {
        // With limit 0, size 1 drops the chunk without inflating it.
        size = limit == 0 ? 1 : InflatedSize(data + *compressed, length - *compressed, limit);
        // Charging at most limit keeps inflated within kMaxPngTextInflated, so the subtraction
        // above never wraps.
        inflated += std::min(size, limit);
      }
      // Uncompressed chunks are measured by their stored length against the same per-chunk bound.
      drop = size > limit || textBytes + size > kMaxPngTextBytes;
      textBytes += drop ? 0 : size;
    }
    if (drop) {
      // Copies the kept bytes since the last dropped chunk, then skips this one; a dropped chunk
      // at 33 of length 10 resumes copying at 55.
      kept.insert(kept.end(), png.begin() + static_cast<long>(copiedTo),
                  png.begin() + static_cast<long>(at));
      copiedTo = next;
    }
    at = next;
  }
  // copiedTo is at least 20 once any chunk is dropped, so 0 means none was.
  if (copiedTo == 0) {
    return {};
  }
  kept.insert(kept.end(), png.begin() + static_cast<long>(copiedTo), png.end());
  return kept;
}

}  // namespace NImageHost
