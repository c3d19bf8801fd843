// The work a conversion thread does for one flight: convert the source (in
// the thread's worker process, or in this process when the server is told
// to), make sure the source held still while it was read, count it, and
// hand the outcome to every request waiting for it.
#pragma once

#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/jobs/request_key.h"
#include "imagehost/options.h"
#include "imagehost/server_counters.h"
#include "imagehost/workers/source_file.h"
#include "imagehost/workers/worker_set.h"

namespace NImageHost {

// What a conversion task uses of the server, and no more: all of it made
// before the conversion threads start and outliving them.
struct SConversionServices {
  const SServerOptions& options;
  CConversionFlights& flights;
  CWorkerSet* workers;  // null when converting in process
  CServerCounters& counters;
};

// Conversion thread `thread` only: converts key's image from source, whose
// time was sourceTime when the request opened it. Completes the flight of
// key and sourceTime in every case.
void RunConversionTask(const SConversionServices& server, unsigned thread, const SRequestKey& key,
                       std::uint64_t sourceTime, const CSourceFile& source);

}  // namespace NImageHost
