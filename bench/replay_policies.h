// The replay benchmark's policies: the module's store under each MemoryFull
// word, and two peers written here, S3-FIFO (the published best at object
// misses) and Belady's offline bound (farthest next use first), each
// replaying one trace within one budget.
#pragma once

#include <cstdint>

#include "bench/replay_trace.h"
#include "cache/cache_settings.h"

namespace NQuarvo::NBench {

struct SReplayResult {
  std::uint64_t misses = 0;
  std::uint64_t bytesMissed = 0;
  std::uint64_t costLost = 0;  // FILETIME units: the conversion time the misses took
};

// Through g_cache in-process, with g_settings' budget and memoryFull set for
// the run: a lookup per request, and on a miss an entry of the item's size
// and measured cost offered to the store. The entries hold one byte each:
// the store only counts sizes. Leaves the store empty and deleted, and the
// settings at their defaults.
// refusesLessValuable: false stores what the store would refuse (see
// SCacheTestHooks::storesLessValuable).
SReplayResult ReplayThroughStore(const SReplayTrace& trace, std::uint64_t budget,
                                 EMemoryFull memoryFull, bool refusesLessValuable = true);

SReplayResult ReplayS3Fifo(const SReplayTrace& trace, std::uint64_t budget);

SReplayResult ReplayBelady(const SReplayTrace& trace, std::uint64_t budget);

}  // namespace NQuarvo::NBench
