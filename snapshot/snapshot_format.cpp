/*
 * Encodes and decodes the three fixed-size parts of a snapshot file (file header, record header
 * and end marker) as little-endian byte arrays at fixed offsets. Each encoder zeroes its buffer,
 * writes the tag and fields, then seals the part with its own CRC-32C. Each decoder checks the
 * tag, that checksum and the zero reserved fields before it fills its outputs, and leaves them
 * untouched when it returns false.
 */
#include "snapshot/snapshot_format.h"

#include "snapshot/checksum.h"

namespace NQuarvo::NSnapshot {
namespace {

template <std::size_t N>
void Seal(unsigned char (&part)[N], std::size_t checksumAt) {
  // CRC-32C, seeded with 0, over bytes [0, checksumAt), stored at checksumAt. For the file header
  // that covers bytes 0..27 and fills 28..31. It must run after every field is written, or the
  // checksum misses them.
  Put32(part + checksumAt, Crc32c(0, part, checksumAt));
}

template <std::size_t N>
bool IsSealed(const unsigned char (&part)[N], std::size_t checksumAt) {
  // Recomputes the same CRC and compares it with the stored one, so any flipped bit before
  // checksumAt fails the part.
  return Get32(part + checksumAt) == Crc32c(0, part, checksumAt);
}

}  // namespace

void EncodeFileHeader(std::uint64_t written, unsigned char (&out)[kFileHeaderSize]) {
  // Zeroing first leaves the reserved bytes 24..27 at 0, which DecodeFileHeader requires.
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, kMagic, sizeof(kMagic));
  Put32(out + 8, kVersion);
  Put32(out + 12, 0);
  Put64(out + 16, written);
  Seal(out, kFileHeaderChecksumAt);
}

bool DecodeFileHeader(const unsigned char (&bytes)[kFileHeaderSize], std::uint64_t* written) {
  // On any mismatch *written is left as the caller had it.
  if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0 || !IsSealed(bytes, kFileHeaderChecksumAt) ||
      Get32(bytes + 8) != kVersion || Get32(bytes + 12) != 0 || Get32(bytes + 24) != 0) {
    return false;
  }
  *written = Get64(bytes + 16);
  return true;
}

void EncodeRecordHeader(const SRecordHeader& header, unsigned char (&out)[kRecordHeaderSize]) {
  // Zeroing leaves the reserved bytes 56..59 at 0.
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, kRecordTag, sizeof(kRecordTag));
  Put32(out + 4, header.keyLength);
  Put32(out + 8, header.imageSize);
  Put32(out + 12, header.bodyChecksum);
  Put64(out + 16, header.sourceTime);
  Put64(out + 24, header.created);
  Put64(out + 32, header.lastAccess);
  Put64(out + 40, header.cost);
  Put64(out + 48, header.hits);
  // Sealed last, so the CRC covers every field above.
  Seal(out, kRecordHeaderChecksumAt);
}

bool DecodeRecordHeader(const unsigned char (&bytes)[kRecordHeaderSize], SRecordHeader* header) {
  if (std::memcmp(bytes, kRecordTag, sizeof(kRecordTag)) != 0 ||
      !IsSealed(bytes, kRecordHeaderChecksumAt) || Get32(bytes + 56) != 0) {
    return false;
  }
  header->keyLength = Get32(bytes + 4);
  header->imageSize = Get32(bytes + 8);
  header->bodyChecksum = Get32(bytes + 12);
  header->sourceTime = Get64(bytes + 16);
  header->created = Get64(bytes + 24);
  header->lastAccess = Get64(bytes + 32);
  header->cost = Get64(bytes + 40);
  header->hits = Get64(bytes + 48);
  return true;
}

void EncodeEndMarker(std::uint64_t records, std::uint64_t recordBytes,
                     unsigned char (&out)[kEndMarkerSize]) {
  // Zeroing fills both reserved fields, at 4 and 24, with 0.
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, kEndTag, sizeof(kEndTag));
  Put64(out + 8, records);
  Put64(out + 16, recordBytes);
  Seal(out, kEndMarkerChecksumAt);
}

bool DecodeEndMarker(const unsigned char (&bytes)[kEndMarkerSize], std::uint64_t* records,
                     std::uint64_t* recordBytes) {
  if (std::memcmp(bytes, kEndTag, sizeof(kEndTag)) != 0 || !IsSealed(bytes, kEndMarkerChecksumAt) ||
      Get32(bytes + 4) != 0 || Get32(bytes + 24) != 0) {
    return false;
  }
  *records = Get64(bytes + 8);
  *recordBytes = Get64(bytes + 16);
  return true;
}

}  // namespace NQuarvo::NSnapshot
