// What the module benchmarks share: the store made ready as a host would
// leave it, keys of a realistic shape, encoded images, and a host output that
// does nothing.
//
// The store is the module-wide g_cache; only one benchmark uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cache/cache_key.h"
#include "host/output_interfaces.h"
#include "platform/types.h"

namespace NQuarvo::NBench {

// A budget no benchmark reaches.
constexpr std::uint64_t kUnlimitedBudget = std::uint64_t{1} << 44;

// The source time every benchmark entry is made from.
FILETIME BenchSourceTime();

// Counts ResetStore calls, so that a benchmark can tell whether the store is
// still the one it filled.
std::uint64_t StoreGeneration();

// An empty store with the real FreeImage library as the host's table and the
// given budget; entries never expire.
void ResetStore(std::uint64_t memoryMax = kUnlimitedBudget);

// The index-th key, shaped like a host's: a path with a size query, 36 units.
CacheKey BenchKey(std::size_t index);

// A JPEG of noise encoded by FreeImage, at least minBytes long. Made once
// per size in a run.
const std::vector<BYTE>& NoiseJpeg(std::size_t minBytes);

// Stores a copy of bytes under key. Aborts the run if the store refuses it:
// a benchmark over a store that isn't what it says measures nothing.
void StoreOrDie(const CacheKey& key, const std::vector<BYTE>& bytes);

// The host's output behind a wrapper: takes everything, answers nothing
// from a cache of its own.
class CNullHostOutput final : public NPictorinModule::IImageOutputCached {
 public:
  HRESULT Output(FIMEMORY*) override { return S_OK; }
  HRESULT SetCacheKey(const WCHAR*, const FILETIME*) override { return S_OK; }
  HRESULT OutputCached() override { return E_FAIL; }
};

}  // namespace NQuarvo::NBench
