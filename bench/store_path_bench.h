// Registration of measurements 3 and 4: storing a converted image, and the
// sweep of the release thread.
#pragma once

#include "bench/bench_options.h"
#include "bench/results_table.h"

namespace NQuarvo::NBench {

void RegisterStorePath(const SBenchOptions& options, CResultsTable& table);
void RegisterSweep(const SBenchOptions& options, CResultsTable& table);

}  // namespace NQuarvo::NBench
