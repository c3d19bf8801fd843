// CResultMapping: a worker's encoded image, mapped read-only from the
// sealed memfd it came in. Owns the mapping; movable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace NImageHost {

class CResultMapping {
 public:
  CResultMapping() = default;
  CResultMapping(CResultMapping&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
  CResultMapping& operator=(CResultMapping&& other) noexcept;
  CResultMapping(const CResultMapping&) = delete;
  CResultMapping& operator=(const CResultMapping&) = delete;
  ~CResultMapping();

  // Maps size bytes of memfd if size is at most maxBytes (checked before
  // anything is mapped), the memfd is sealed so that nobody can shrink or
  // write it (what keeps reads of the mapping from faulting or changing)
  // and it holds exactly that many; false otherwise.
  bool Map(int memfd, std::size_t size, std::uint64_t maxBytes);

  const std::uint8_t* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }

 private:
  void Unmap();
  const std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace NImageHost
