// SServerContext: what every connection of the server shares. The server
// makes it before its threads start and outlives them.
#pragma once

#include <algorithm>
#include <atomic>

#include "imagehost/connections/output_budget.h"
#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/jobs/conversion_pool.h"
#include "imagehost/module_host/module_library.h"
#include "imagehost/options.h"
#include "imagehost/requests/access_log_file.h"
#include "imagehost/requests/metrics_page.h"
#include "imagehost/server_counters.h"
#include "imagehost/workers/source_file.h"
#include "imagehost/workers/worker_set.h"

namespace NImageHost {

struct SServerContext {
  const SServerOptions& options;
  const CSourceRoot& root;
  CModuleLibrary* module;  // null with --no-module
  CConversionFlights& flights;
  CConversionPool& pool;
  CWorkerSet* workers;  // null when converting in process
  COutputBudget& outputBudget;
  CServerCounters& counters;
  SMetricsInfo metricsInfo;
  // Set once shutting down: no connection is kept for another request.
  std::atomic<bool> draining{false};
  // Where the loops write their access-log lines; null with --access-log
  // off. Outlives the loops.
  CAccessLogFile* accessLog = nullptr;
};

// The counters now, with the figures the context holds beside them.
inline SCounterSnapshot Snapshot(const SServerContext& server) {
  SCounterSnapshot snapshot = server.counters.Snapshot();
  snapshot.outputBytesQueued =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(server.outputBudget.Reserved()) -
                                    server.counters.IdleOutputCredit());
  return snapshot;
}

}  // namespace NImageHost
