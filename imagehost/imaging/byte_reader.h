// Bounds-checked reads of integers from a source's bytes, for the checks
// that run before any decoder: a read past the end gives none, never a read
// past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace NImageHost {

class CByteReader {
 public:
  // bytes must outlive the reader.
  CByteReader(const std::vector<std::uint8_t>& bytes, bool bigEndian)
      : m_bytes(bytes), m_bigEndian(bigEndian) {}

  std::size_t Size() const { return m_bytes.size(); }
  bool Has(std::uint64_t at, std::uint64_t count) const {
    return at <= m_bytes.size() && count <= m_bytes.size() - at;
  }
  std::optional<std::uint32_t> U8(std::uint64_t at) const { return Read(at, 1); }
  std::optional<std::uint32_t> U16(std::uint64_t at) const { return Read(at, 2); }
  std::optional<std::uint32_t> U32(std::uint64_t at) const { return Read(at, 4); }

 private:
  std::optional<std::uint32_t> Read(std::uint64_t at, unsigned count) const {
    if (!Has(at, count)) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned index = m_bigEndian ? i : count - 1 - i;
      value = (value << 8) | m_bytes[static_cast<std::size_t>(at) + index];
    }
    return value;
  }

  const std::vector<std::uint8_t>& m_bytes;
  bool m_bigEndian;
};

}  // namespace NImageHost
