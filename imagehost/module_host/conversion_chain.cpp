#include "imagehost/module_host/conversion_chain.h"

#include <exception>
#include <vector>

#include "imagehost/module_host/host_output.h"

namespace NImageHost {
namespace {

void RunConversion(SConversionJob& job, NPictorinModule::IImageOutputCached* output) {
  std::vector<std::uint8_t> bytes;
  if (!job.source->ReadAll(job.maxFileBytes, &bytes)) {
    job.error = EConversionError::kCorrupt;
    job.message = "the source file could not be read";
    return;
  }
  if (job.conversions != nullptr) {
    job.conversions->fetch_add(1, std::memory_order_relaxed);
  }
  job.converted = true;
  SConversionResult result = ConvertImage(bytes, *job.request, job.limits);
  if (result.error != EConversionError::kNone) {
    job.error = result.error;
    job.message = std::move(result.message);
    return;
  }
  output->Output(result.stream.Get());
  if (!job.channel->Started()) {
    job.hostOutput->Output(result.stream.Get());
  }
}

}  // namespace

bool HostConvert(EXTENSION_CONTROL_BLOCK* /*request*/, void* first, void* /*second*/,
                 void* /*third*/, NPictorinModule::IImageOutputCached* output) {
  auto& job = *static_cast<SConversionJob*>(first);
  try {
    output->SetCacheKey(job.key.c_str(), &job.sourceTime);
    if (output->OutputCached() == S_OK && job.channel->Started()) {
      return true;
    }
    if (job.channel->Started()) {
      // Something was sent although the answer was not S_OK; the response
      // is whatever it is now, and a conversion would only add to it.
      return false;
    }
    RunConversion(job, output);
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
