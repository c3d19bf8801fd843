#include "imagehost/jobs/conversion_task.h"

#include <chrono>
#include <memory>
#include <vector>

#include "imagehost/imaging/image_conversion.h"

namespace NImageHost {

void RunConversionTask(SServerContext& server, const FlightKey& key, const SImageRequest& request,
                       const CSourceFile& source) {
  using Clock = std::chrono::steady_clock;
  if (server.options.beforeConversion) {
    server.options.beforeConversion();
  }
  auto outcome = std::make_shared<SConversionOutcome>();
  std::vector<std::uint8_t> bytes;
  if (!source.ReadAll(server.options.maxFileBytes, &bytes)) {
    outcome->error = EConversionError::kCorrupt;
    outcome->message = "the source file could not be read";
  } else {
    CountShared(server.counters.ConversionsRunning());
    const auto start = Clock::now();
    SConversionLimits limits;
    limits.maxPixels = server.options.maxPixels;
    limits.keepMetadata = server.options.keepMetadata;
    limits.sourceFormats = server.options.sourceFormats;
    SConversionResult result = ConvertImage(bytes, request, limits);
    outcome->took = Clock::now() - start;
    server.counters.CountConversion(std::chrono::duration<double>(outcome->took).count());
    server.counters.ConversionsRunning().fetch_sub(1, std::memory_order_relaxed);
    outcome->error = result.error;
    outcome->message = std::move(result.message);
    outcome->stream = std::move(result.stream);
    if (outcome->error == EConversionError::kNone &&
        !StreamBytes(outcome->stream.Get(), &outcome->data, &outcome->size)) {
      outcome->error = EConversionError::kCannotEncode;
      outcome->message = "the encoded image could not be read back";
    }
  }
  // The encoded bytes stay while requests still take them; the source's
  // bytes go now.
  bytes = {};
  server.flights.Complete(key, std::move(outcome));
}

}  // namespace NImageHost
