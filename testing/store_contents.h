// SStoredEntry and StoreContents: everything a snapshot keeps of each entry
// in g_cache, by key, so that a test or a fuzzer can hold the store before
// a snapshot against the store after one. Header-only, so that the fuzz
// build, which builds no test support, takes it too.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cache/image_cache.h"

namespace NQuarvo::NTesting {

struct SStoredEntry {
  std::vector<unsigned char> image;
  std::uint64_t sourceTime;
  std::uint64_t created;
  std::uint64_t lastAccess;
  std::uint64_t cost;
  std::uint64_t hits;

  bool operator==(const SStoredEntry& other) const {
    return image == other.image && sourceTime == other.sourceTime && created == other.created &&
           lastAccess == other.lastAccess && cost == other.cost && hits == other.hits;
  }
};

using StoredEntries = std::map<CacheKey, SStoredEntry>;

// g_cache's entries now; takes the store's lock (through ForEach).
inline StoredEntries StoreContents() {
  StoredEntries contents;
  g_cache.ForEach([&contents](const CacheKey& key, const CCacheEntry& entry) {
    contents[key] = {std::vector<unsigned char>(entry.Data(), entry.Data() + entry.size),
                     NPlatform::ToUInt64(entry.sourceTime),
                     NPlatform::ToUInt64(entry.created),
                     entry.lastAccess.load(),
                     entry.cost,
                     entry.hits.load()};
  });
  return contents;
}

}  // namespace NQuarvo::NTesting
