// SServerContext: what every connection of the server shares: what its
// handlers share, and the transport's own bounds and switches. The server
// makes it before its threads start and outlives them.
#pragma once

#include <algorithm>
#include <atomic>

#include "imagehost/connections/output_budget.h"
#include "imagehost/requests/access_log_file.h"
#include "imagehost/requests/handler_context.h"
#include "imagehost/server_counters.h"

namespace NImageHost {

struct SServerContext : SHandlerContext {
  SServerContext(const SHandlerContext& handlers, COutputBudget& budget)
      : SHandlerContext(handlers), outputBudget(budget) {}

  COutputBudget& outputBudget;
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
