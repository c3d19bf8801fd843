// SHandlerContext: what the handlers of every connection share. The server
// makes it before its threads start and it outlives them.
#pragma once

#include <functional>

#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/jobs/conversion_pool.h"
#include "imagehost/module_host/module_library.h"
#include "imagehost/options.h"
#include "imagehost/requests/metrics_page.h"
#include "imagehost/requests/request_access.h"
#include "imagehost/server_counters.h"
#include "imagehost/workers/source_file.h"
#include "imagehost/workers/source_states.h"
#include "imagehost/workers/worker_set.h"

namespace NImageHost {

class CGallery;

struct SHandlerContext {
  const SServerOptions& options;
  const CSourceRoot& root;
  CModuleLibrary* module;  // null with --no-module
  CConversionFlights& flights;
  CConversionPool& pool;
  CWorkerSet* workers;  // null when converting in process
  CServerCounters& counters;
  SMetricsInfo metricsInfo;
  // The counters now, with the transport's own figures beside them; set
  // before the threads start, called from any thread.
  std::function<SCounterSnapshot()> snapshot = nullptr;
  // What a request needs to be served at all; set before the threads start.
  SAccessRules access;
  // The sources' kept states; set before the threads start.
  CSourceStates* sources = nullptr;
  // Makes the page at "/"; null with the gallery off. Set before the
  // threads start.
  CGallery* gallery = nullptr;
};

}  // namespace NImageHost
