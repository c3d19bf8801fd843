// Helpers that make 16-bit keys and times in tests on both builds.
#pragma once

#include <cstdint>
#include <string>

#include "cache/cache_key.h"
#include "platform/platform.h"

namespace NQuarvo::NTesting {

// An ASCII text as a 16-bit key.
inline CacheKey Key(const std::string& ascii) {
  CacheKey key;
  for (const char c : ascii) {
    key.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
  }
  return key;
}

// A key of the given code units.
inline CacheKey Units(std::initializer_list<std::uint16_t> units) {
  CacheKey key;
  for (const std::uint16_t unit : units) {
    key.push_back(static_cast<WCHAR>(unit));
  }
  return key;
}

inline FILETIME Time(std::uint64_t count) {
  return NPlatform::ToFileTime(count);
}

}  // namespace NQuarvo::NTesting
