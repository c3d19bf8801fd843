// The work a conversion thread does for one flight: read the source,
// convert it, count it, and hand the outcome to every request waiting for
// it.
#pragma once

#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/requests/source_file.h"
#include "imagehost/server_context.h"

namespace NImageHost {

// Conversion threads only. Completes the flight of key in every case.
void RunConversionTask(SServerContext& server, const FlightKey& key, const SImageRequest& request,
                       const CSourceFile& source);

}  // namespace NImageHost
