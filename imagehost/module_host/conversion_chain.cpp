/*
 * The host's link of the module's conversion chain. HostConvert recovers the SConversionJob from
 * its first opaque argument and asks the output for a cached answer. Without a hit it marks the
 * job for conversion on the first pass, or passes the finished outcome to Deliver on the second.
 * The other two links return false.
 */
#include "imagehost/module_host/conversion_chain.h"

#include <exception>

#include "imagehost/module_host/host_output.h"

namespace NImageHost {
namespace {

// Requires a non-null job.outcome. A failed outcome only has its error copied into the job and
// sends nothing, so the server answers.
void Deliver(SConversionJob& job, NPictorinModule::IImageOutputCached* output) {
  const SConversionOutcome& outcome = *job.outcome;
  if (outcome.state == EOutcomeState::kFailed) {
    job.error = outcome.error;
    job.message = outcome.message;
    return;
  }
  const CMemoryStream stream = outcome.OpenReader();
  if (stream.Get() == nullptr) {
    job.error = EConversionError::kCannotEncode;
    job.message = "the converted image could not be handed on";
    return;
  }
  // The module's output gets the stream first and may store and send it. The host sends the same
  // stream only if that left the response unstarted.
  output->Output(stream.Get());
  if (!job.channel->Started()) {
    job.hostOutput->Output(stream.Get());
  }
}

}  // namespace

bool HostConvert(EXTENSION_CONTROL_BLOCK* /*request*/, void* first, void* /*second*/,
                 void* /*third*/, NPictorinModule::IImageOutputCached* output) {
  auto& job = *static_cast<SConversionJob*>(first);
  try {
    output->SetCacheKey(job.key->c_str(), &job.sourceTime);
    // A hit counts only if something was actually sent. S_OK with nothing started falls through to
    // the checks below.
    if (output->OutputCached() == S_OK && job.channel->Started()) {
      return true;
    }
    if (job.channel->Started()) {
      // Something was sent although the answer was not S_OK; the response
      // is whatever it is now, and a conversion would only add to it.
      return false;
    }
    if (job.outcome == nullptr) {
      job.needsConversion = true;
      return false;
    }
    Deliver(job, output);
    return job.channel->Started();
  } catch (const std::exception& error) {
    job.error = EConversionError::kCannotEncode;
    job.message = std::string("conversion failed: ") + error.what();
  } catch (...) {
    job.error = EConversionError::kCannotEncode;
    job.message = "conversion failed";
  }
  return false;
}

bool HostConvertWithTime(EXTENSION_CONTROL_BLOCK*, void*, void*, void*,
                         NPictorinModule::IImageOutputWithTimeCached*) {
  return false;
}

bool HostConvertCore(EXTENSION_CONTROL_BLOCK*, void*, void*, void*, void*) {
  return false;
}

}  // namespace NImageHost
