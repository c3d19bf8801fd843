/*
 * Computes the CRC-32C checksum either with the SSE4.2 crc32 instruction or with eight 256-entry
 * lookup tables built at compile time. Crc32c inverts the incoming value, runs one of the two
 * extenders on the raw register and inverts the result, so an earlier checksum can be passed back
 * in to continue it. A cached processor check picks the instruction path at run time; other
 * processors, and Crc32cByTable, use the tables.
 */
#include "snapshot/checksum.h"

#include <array>
#include <cstring>

namespace NQuarvo {
namespace {

// The polynomial 0x1EDC6F41 with its bits reversed, for the reflected form.
constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78u;

// kTables[k][b]: the register after byte b is shifted through it followed by
// k zero bytes; slicing by eight takes eight bytes per step with them.
struct STables {
  std::array<std::array<std::uint32_t, 256>, 8> entries;
};

// Table 0 is the bytewise table: each byte is shifted through eight single-bit steps of the
// reflected division.
constexpr STables MakeTables() {
  STables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    }
    tables.entries[0][byte] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables.entries[k - 1][byte];
      // Each further table advances the previous table's entry by one zero byte: it shifts out the
      // low byte and folds that byte back in through table 0.
      tables.entries[k][byte] = (previous >> 8) ^ tables.entries[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr STables kTables = MakeTables();

std::uint32_t ExtendByTable(std::uint32_t crc, const unsigned char* at, std::size_t size) {
  const auto& t = kTables.entries;
  while (size >= 8) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, at, 4);
    std::memcpy(&high, at + 4, 4);
    // The register lines up with the first four input bytes. Each of the eight bytes then indexes
    // the table for the number of bytes after it, so byte 0 uses t[7] and byte 7 uses t[0].
    low ^= crc;
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^
          t[4][low >> 24] ^ t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^
          t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
    at += 8;
    size -= 8;
  }
  // The 0 to 7 bytes left over go one at a time through table 0.
  while (size-- != 0) {
    crc = (crc >> 8) ^ t[0][(crc ^ *at++) & 0xFFu];
  }
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t ExtendByInstruction(std::uint32_t crc,
                                                                    const unsigned char* at,
                                                                    std::size_t size) {
  std::uint64_t wide = crc;
  while (size >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    wide = __builtin_ia32_crc32di(wide, word);
    at += 8;
    size -= 8;
  }
  // The 64-bit form keeps the register in the low 32 bits, so truncating loses nothing before the
  // byte steps.
  auto narrow = static_cast<std::uint32_t>(wide);
  while (size-- != 0) {
    narrow = __builtin_ia32_crc32qi(narrow, *at++);
  }
  return narrow;
}

bool HasInstruction() {
  // A function-local static makes the processor query once, with initialization that is
  // thread-safe.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

// The x86 code paths assume the little-endian words both forms read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "snapshot files are little-endian");

std::uint32_t Crc32cByTable(std::uint32_t crc, const void* data, std::size_t size) {
  // Inverting undoes the final inversion of an earlier result, and a starting value of 0 becomes
  // the all-ones preset.
  return ~ExtendByTable(~crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size) {
#if defined(__x86_64__)
  if (HasInstruction()) {
    return ~ExtendByInstruction(~crc, static_cast<const unsigned char*>(data), size);
  }
#endif
  return Crc32cByTable(crc, data, size);
}

}  // namespace NQuarvo
