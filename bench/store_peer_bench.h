// Registration of measurement 2b: the store's hot path against a peer, the
// sharded LRU cache of LevelDB, which shares its reference-counted entries
// and charge-based capacity.
#pragma once

#include "bench/bench_options.h"
#include "bench/results_table.h"

namespace NQuarvo::NBench {

void RegisterStorePeer(const SBenchOptions& options, CResultsTable& table);

}  // namespace NQuarvo::NBench
