/*
 * Writes a snapshot file: a 32-byte header, then one 64-byte record header followed by its key and
 * image for each Add, then a 32-byte end part that counts the records and their bytes. Each fixed
 * part ends with a CRC-32C of the bytes before it. Each record header also carries a CRC of its
 * key and image. Numbers are written byte by byte, least significant first, so the output does not
 * depend on the machine. The constructor starts the file, and Finish has to come last to write the
 * end part and close it.
 */
#include "testing/snapshot_file_maker.h"

#include <array>
#include <cstring>
#include <vector>

namespace NQuarvo::NTesting {
namespace {

// CRC-32C by a table of 256 entries, bit-reflected, preset and inverted.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size) {
  // The table is built once, on the first call, by shifting each byte value through eight
  // reflected steps.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) {
        value = (value >> 1) ^ ((value & 1u) != 0 ? 0x82F63B78u : 0u);
      }
      entries[i] = value;
    }
    return entries;
  }();
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Inverting on entry and again on exit lets a result be passed back in as crc to carry on over
  // more data, as Add does for the key and then the image.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void Put32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

void Put64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

// Seals a part: the CRC-32C of everything before its last four bytes, there.
template <std::size_t N>
void Seal(unsigned char (&part)[N]) {
  // The last four bytes are overwritten, so callers leave them free. For a 32-byte part the CRC
  // covers bytes 0 to 27.
  Put32(part + N - 4, Crc32c(0, part, N - 4));
}

}  // namespace

CSnapshotFileMaker::CSnapshotFileMaker(const std::filesystem::path& path, std::uint64_t written)
    : m_file(path, std::ios::binary | std::ios::trunc) {
  // Bytes not set stay zero: 1 goes at offset 8, the written stamp at 16 and the seal at 28.
  unsigned char header[32] = {'Q', 'V', 'S', 'N', 'A', 'P', '\r', '\n'};
  Put32(header + 8, 1);
  Put64(header + 16, written);
  Seal(header);
  Put(header, sizeof(header));
}

void CSnapshotFileMaker::Add(std::u16string_view key, std::string_view image,
                             const SSnapshotRecordFields& fields) {
  // Each 16-bit unit is written low byte first, so a key of 3 units takes 6 bytes.
  std::vector<unsigned char> keyBytes(key.size() * 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    keyBytes[2 * i] = static_cast<unsigned char>(key[i]);
    keyBytes[2 * i + 1] = static_cast<unsigned char>(key[i] >> 8);
  }
  unsigned char header[64] = {'R', 'E', 'C', '1'};
  Put32(header + 4, static_cast<std::uint32_t>(key.size()));
  Put32(header + 8, static_cast<std::uint32_t>(image.size()));
  // One CRC runs over the key bytes and then the image, continued through the first call's result.
  Put32(header + 12,
        Crc32c(Crc32c(0, keyBytes.data(), keyBytes.size()), image.data(), image.size()));
  Put64(header + 16, fields.sourceTime);
  Put64(header + 24, fields.created);
  Put64(header + 32, fields.lastAccess);
  Put64(header + 40, fields.cost);
  Put64(header + 48, fields.hits);
  Seal(header);
  Put(header, sizeof(header));
  Put(keyBytes.data(), keyBytes.size());
  Put(image.data(), image.size());
  ++m_records;
  // A 64-byte header plus the key and the image: a 3-unit key with a 100-byte image adds 170.
  m_recordBytes += sizeof(header) + keyBytes.size() + image.size();
}

bool CSnapshotFileMaker::Finish() {
  unsigned char end[32] = {'E', 'N', 'D', '1'};
  Put64(end + 8, m_records);
  Put64(end + 16, m_recordBytes);
  Seal(end);
  Put(end, sizeof(end));
  m_file.close();
  // A stream's failure state persists once set, so checking it after close reports a failure in
  // any earlier write or in the close itself.
  return !m_file.fail();
}

void CSnapshotFileMaker::Put(const void* bytes, std::size_t size) {
  m_file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

}  // namespace NQuarvo::NTesting
