// Crc32c: the CRC-32C checksum (the Castagnoli polynomial, reflected, with
// the register preset to all ones and inverted at the end) that snapshot
// files carry over each of their parts.
//
// Where the processor has the SSE4.2 CRC32 instruction it does the work,
// eight bytes at a time; elsewhere a table of 256 entries per byte position
// does. Both give the same value. Thread-safe: it holds no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NQuarvo {

// The checksum of the bytes already summed into crc (0 for none) followed
// by size bytes from data: Crc32c(Crc32c(0, a), b) is the checksum of a
// then b.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

// The same by the table alone, whatever the processor: for tests that
// compare the two.
std::uint32_t Crc32cByTable(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace NQuarvo
