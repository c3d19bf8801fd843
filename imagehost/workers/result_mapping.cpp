/*
 * Maps a worker's result memfd read-only after checking its seals and size, and owns the mapping,
 * unmapping it when it is remapped, assigned over or destroyed.
 */
#include "imagehost/workers/result_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace NImageHost {

CResultMapping& CResultMapping::operator=(CResultMapping&& other) noexcept {
  if (this != &other) {
    Unmap();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

CResultMapping::~CResultMapping() {
  Unmap();
}

void CResultMapping::Unmap() {
  if (m_data != nullptr) {
    munmap(const_cast<std::uint8_t*>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
  }
}

bool CResultMapping::Map(int memfd, std::size_t size, std::uint64_t maxBytes) {
  Unmap();
  if (size > maxBytes) {
    return false;
  }
  // Without these seals the worker could still shrink the file under the mapping (SIGBUS on
  // reading) or change the bytes after the checks.
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_WRITE;
  const int seals = fcntl(memfd, F_GET_SEALS);
  struct stat info {};
  // A zero size is refused, and the file's size must equal the announced one.
  if (size == 0 || seals < 0 || (seals & kNeeded) != kNeeded || fstat(memfd, &info) != 0 ||
      !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
    return false;
  }
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, memfd, 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  m_data = static_cast<const std::uint8_t*>(mapped);
  m_size = size;
  return true;
}

}  // namespace NImageHost
