// Measurement 5: process memory per stored entry beyond the image bytes, for
// many small images. Not a timed benchmark: it fills a store once and reads
// the allocator's and the system's counts around the fill.
#pragma once

#include "bench/bench_options.h"
#include "bench/results_table.h"

namespace NQuarvo::NBench {

// Adds the comparisons to table now; MeasureMemory records their values.
void RegisterMemory(const SBenchOptions& options, CResultsTable& table);
void MeasureMemory(const SBenchOptions& options, CResultsTable& table);

}  // namespace NQuarvo::NBench
