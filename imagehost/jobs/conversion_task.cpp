/*
 * Runs one flight's conversion on a pool thread and completes the flight with its outcome. Each
 * attempt makes a fresh outcome and converts either through the thread's worker slot or, when no
 * worker set is given, by reading the file and calling ConvertImage here; it then times and counts
 * the attempt. The source's version from before the read is compared with its version after it. A
 * changed file is read once more at its new version, and a second change turns the outcome into
 * retry-later.
 */
#include "imagehost/jobs/conversion_task.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/library_messages.h"

namespace NImageHost {
namespace {

using Clock = std::chrono::steady_clock;

// A source that changed while it was read is read again this many times
// before the request is told to come back.
constexpr unsigned kChangedSourceRetries = 1;

// Copies only the options that ConvertImage's limits use; maxFileBytes bounds the read instead.
SConversionLimits LimitsOf(const SServerOptions& options) {
  SConversionLimits limits;
  limits.maxPixels = options.maxPixels;
  limits.maxOutputPixels = options.maxOutputPixels;
  limits.maxAnswerBytes = options.maxAnswerBytes;
  limits.keepMetadata = options.keepMetadata;
  limits.sourceFormats = options.sourceFormats;
  return limits;
}

// The conversion in this process, unconfined: for comparing what workers
// cost, never the default.
void ConvertInProcess(const SConversionServices& server, const SImageRequest& request,
                      const CSourceFile& source, std::uint64_t size, SConversionOutcome* outcome) {
  std::vector<std::uint8_t> bytes;
  // A failed read is reported as a corrupt source, and no conversion is tried.
  if (!source.ReadAll(size, server.options.maxFileBytes, &bytes)) {
    outcome->state = EOutcomeState::kFailed;
    outcome->error = EConversionError::kCorrupt;
    outcome->message = "the source file could not be read";
    return;
  }
  SConversionResult result = ConvertImage(bytes, request, LimitsOf(server.options));
  outcome->message = std::move(result.message);
  if (result.error != EConversionError::kNone) {
    outcome->state = EOutcomeState::kFailed;
    outcome->error = result.error;
    return;
  }
  // The stream's bytes become the outcome's image; if FreeImage can't give them, the conversion
  // counts as an encoding failure.
  std::optional<CEncodedImage> image = CEncodedImage::FromStream(std::move(result.stream));
  if (!image) {
    outcome->state = EOutcomeState::kFailed;
    outcome->error = EConversionError::kCannotEncode;
    outcome->message = "the encoded image could not be read back";
    return;
  }
  outcome->state = EOutcomeState::kImage;
  outcome->image = std::move(*image);
}

void ConvertInWorker(const SConversionServices& server, unsigned thread,
                     const SImageRequest& request, const CSourceFile& source, std::uint64_t size,
                     SConversionOutcome* outcome) {
  // The worker is chosen by the pool thread's index.
  SWorkerOutcome converted = server.workers->Slot(thread).ConvertFile(
      request, source.Descriptor(), size, server.options.conversionTimeout);
  if (!converted.report.empty()) {
    WriteLibraryReport(converted.report);
  }
  // What the worker wrote on its standard error: one escaped line, so that
  // a worker can't forge lines of the server's own.
  if (!converted.workerLog.empty()) {
    WriteLibraryReport(NormalisedRequest(request) +
                       ": conversion worker wrote: " + converted.workerLog);
  }
  // Each failure is logged and counted; the log line says the worker was replaced unless it was
  // stopped.
  if (converted.failure != EWorkerFailure::kNone) {
    WriteLibraryReport(NormalisedRequest(request) + ": " + converted.failureText +
                       (converted.failure == EWorkerFailure::kStopped ? "" : "; replaced"));
    server.counters.CountWorkerFailure(converted.failure);
  }
  switch (converted.failure) {
    case EWorkerFailure::kNone:
      // The worker reports its error as a number, which is cast back to the enum.
      outcome->error = static_cast<EConversionError>(converted.error);
      outcome->message = std::move(converted.message);
      if (outcome->error != EConversionError::kNone) {
        outcome->state = EOutcomeState::kFailed;
        return;
      }
      outcome->state = EOutcomeState::kImage;
      outcome->image = CEncodedImage(std::move(converted.result));
      return;
    // A worker that crashed, ran out of memory or broke its confinement is answered as an
    // undecodable image, a lasting failure rather than a retry.
    case EWorkerFailure::kCrash:
    case EWorkerFailure::kMemory:
    case EWorkerFailure::kConfinement:
      outcome->state = EOutcomeState::kFailed;
      outcome->error = EConversionError::kCorrupt;
      outcome->message = "the image could not be decoded";
      return;
    // A timeout, a stopping server and no worker at hand are passing states, so the client is told
    // to come back.
    case EWorkerFailure::kTimeout:
      outcome->state = EOutcomeState::kRetryLater;
      outcome->message = "converting the image took too long; try again later";
      return;
    case EWorkerFailure::kStopped:
      outcome->state = EOutcomeState::kRetryLater;
      outcome->message = "the server is stopping";
      return;
    case EWorkerFailure::kUnavailable:
      outcome->state = EOutcomeState::kRetryLater;
      outcome->message = "the server can't convert images now; try again shortly";
      return;
  }
}

}  // namespace

void RunConversionTask(const SConversionServices& server, unsigned thread, const SRequestKey& key,
                       std::uint64_t sourceTime, const CSourceFile& source) {
  const SImageRequest& request = key.image;
  const STestHooks& hooks = server.options.testHooks;
  if (hooks.beforeConversion) {
    hooks.beforeConversion();
  }
  std::shared_ptr<SConversionOutcome> outcome;
  SFileVersion version = source.Version();
  for (unsigned attempt = 0;; ++attempt) {
    outcome = std::make_shared<SConversionOutcome>();
    CountShared(server.counters.ConversionsRunning());
    const auto start = Clock::now();
    if (server.workers != nullptr) {
      ConvertInWorker(server, thread, request, source, version.size, outcome.get());
    } else {
      ConvertInProcess(server, request, source, version.size, outcome.get());
    }
    outcome->took = Clock::now() - start;
    server.counters.CountConversion(std::chrono::duration<double>(outcome->took).count());
    server.counters.ConversionsRunning().fetch_sub(1, std::memory_order_relaxed);
    if (hooks.afterConversionRead) {
      hooks.afterConversionRead(attempt);
    }
    // A retry-later outcome ends the loop at once, and the source's version isn't checked for it.
    if (outcome->state == EOutcomeState::kRetryLater) {
      break;
    }
    // A file written in place while it was read gives an image of parts of
    // two versions, or a decoder's crash on a file cut short: neither may be
    // answered, let alone cached. Read once more; then the writer gets time.
    SFileVersion now;
    // The file is unchanged since the version read before the conversion, so the outcome stands; a
    // version that can't be read counts as a change.
    if (source.CurrentVersion(&now) && now == version) {
      break;
    }
    // Trace: attempt 0 sees a change and reads again with version = now; attempt 1 seeing another
    // change ends here, so a source is read at most twice.
    if (attempt >= kChangedSourceRetries) {
      outcome = std::make_shared<SConversionOutcome>();
      outcome->state = EOutcomeState::kRetryLater;
      outcome->message = "the image changed while it was read; try again shortly";
      break;
    }
    version = now;
  }
  // Reached on every path, which the header's promise to complete the flight in every case relies
  // on.
  server.flights.Complete(key, sourceTime, std::move(outcome));
}

}  // namespace NImageHost
