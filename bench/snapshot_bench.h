// Measurement 6: the snapshot. Writing a full store to a file and restoring
// it, against the floors of what each must do anyway (a plain write of the
// same bytes with its flush, one read of the file, one checksum pass); a
// full store back to serving from the moment start-up begins; and the p99
// of hits while a snapshot of the store is written, against the p99 without
// one.
#pragma once

#include "bench/bench_options.h"
#include "bench/results_table.h"

namespace NQuarvo::NBench {

void RegisterSnapshot(const SBenchOptions& options, CResultsTable& table);

}  // namespace NQuarvo::NBench
