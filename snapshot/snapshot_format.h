// The snapshot file's layout, the same for every build of the module.
//
// Every number is little-endian and of the width given; nothing is padded
// or aligned. A file is a file header, any number of records, and an end
// marker, with nothing after it.
//
// File header, 32 bytes:
//    0  8  magic: the bytes 'Q' 'V' 'S' 'N' 'A' 'P' '\r' '\n'
//    8  4  version: 1
//   12  4  flags: 0 (a reader of this version refuses any other)
//   16  8  written: when the writer began, a FILETIME count
//   24  4  reserved: 0
//   28  4  CRC-32C of bytes 0..27
//
// Record, a 64-byte record header followed by the key and the image:
//    0  4  tag: the bytes 'R' 'E' 'C' '1'
//    4  4  keyLength: the key's 16-bit units
//    8  4  imageSize: the image's bytes
//   12  4  CRC-32C of the key's bytes then the image's
//   16  8  sourceTime   (FILETIME counts, as the store held them)
//   24  8  created
//   32  8  lastAccess
//   40  8  cost: FILETIME units, at least 1
//   48  8  hits
//   56  4  reserved: 0
//   60  4  CRC-32C of bytes 0..59
//   64     the key, keyLength units of 2 bytes, then the image, imageSize
//          bytes
//
// End marker, 32 bytes:
//    0  4  tag: the bytes 'E' 'N' 'D' '1'
//    4  4  reserved: 0
//    8  8  the number of records
//   16  8  the records' bytes: from the end of the file header to here
//   24  4  reserved: 0
//   28  4  CRC-32C of bytes 0..27
//
// A reader trusts nothing: a record header's own checksum must hold before
// its lengths are used to find the next record, and the lengths must fit in
// what is left of the file; a record's key and image are used only once
// their checksum holds. The end marker tells a whole file from one cut at a
// record's boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NQuarvo::NSnapshot {

constexpr std::size_t kFileHeaderSize = 32;
constexpr std::size_t kRecordHeaderSize = 64;
constexpr std::size_t kEndMarkerSize = 32;
constexpr std::uint32_t kVersion = 1;
constexpr unsigned char kMagic[8] = {'Q', 'V', 'S', 'N', 'A', 'P', '\r', '\n'};
constexpr unsigned char kRecordTag[4] = {'R', 'E', 'C', '1'};
constexpr unsigned char kEndTag[4] = {'E', 'N', 'D', '1'};

// Where each part's own checksum sits: after everything it covers.
constexpr std::size_t kFileHeaderChecksumAt = 28;
constexpr std::size_t kRecordHeaderChecksumAt = 60;
constexpr std::size_t kEndMarkerChecksumAt = 28;

// One record's header as numbers.
struct SRecordHeader {
  std::uint32_t keyLength;
  std::uint32_t imageSize;
  std::uint32_t bodyChecksum;
  std::uint64_t sourceTime;
  std::uint64_t created;
  std::uint64_t lastAccess;
  std::uint64_t cost;
  std::uint64_t hits;
};

inline void Put32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

inline void Put64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

inline std::uint32_t Get32(const unsigned char* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | at[i];
  }
  return value;
}

inline std::uint64_t Get64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | at[i];
  }
  return value;
}

// The file header for a snapshot begun at written, checksum included.
void EncodeFileHeader(std::uint64_t written, unsigned char (&out)[kFileHeaderSize]);
// Whether bytes are a file header this version reads; *written receives its
// time.
bool DecodeFileHeader(const unsigned char (&bytes)[kFileHeaderSize], std::uint64_t* written);

void EncodeRecordHeader(const SRecordHeader& header, unsigned char (&out)[kRecordHeaderSize]);
// Whether bytes are a record header with its checksum and reserved field
// as written; *header receives its fields.
bool DecodeRecordHeader(const unsigned char (&bytes)[kRecordHeaderSize], SRecordHeader* header);

void EncodeEndMarker(std::uint64_t records, std::uint64_t recordBytes,
                     unsigned char (&out)[kEndMarkerSize]);
// Whether bytes are an end marker with its checksum; the counts it holds
// go to *records and *recordBytes.
bool DecodeEndMarker(const unsigned char (&bytes)[kEndMarkerSize], std::uint64_t* records,
                     std::uint64_t* recordBytes);

}  // namespace NQuarvo::NSnapshot
