// Registration of measurements 1 and 2: the hit path and its scaling.
#pragma once

#include "bench/bench_options.h"
#include "bench/results_table.h"

namespace NQuarvo::NBench {

void RegisterHitPath(const SBenchOptions& options, CResultsTable& table);

}  // namespace NQuarvo::NBench
