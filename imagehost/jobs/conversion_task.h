// The work a conversion thread does for one flight: convert the source (in
// the thread's worker process, or in this process when the server is told
// to), make sure the source held still while it was read, count it, and
// hand the outcome to every request waiting for it.
#pragma once

#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/requests/source_file.h"
#include "imagehost/server_context.h"

namespace NImageHost {

// Conversion thread `thread` only. Completes the flight of key in every
// case.
void RunConversionTask(SServerContext& server, unsigned thread, const FlightKey& key,
                       const SImageRequest& request, const CSourceFile& source);

}  // namespace NImageHost
