// Scratch memory for the pixel operations: allocated once per call and
// left uninitialised, since every operation writes a scratch sample before
// it reads it. Thread-safety: none needed; each call owns its scratch.
#pragma once

#include <cstddef>
#include <memory>

namespace NImageHost {

// Throws std::bad_alloc if the memory can't be had.
template <typename T>
std::unique_ptr<T[]> UninitialisedScratch(std::size_t count) {
  return std::unique_ptr<T[]>(new T[count]);
}

}  // namespace NImageHost
