/*
 * Supplies the host's next hooks, which the module's exports call, and drives one request through
 * the module's own hook. Both next hooks cast the job pointer back to the SConversion that
 * RunConversion passes, set the key, and share AnswerOrConvert: answer from the cache, stop after
 * the lookup, or wait and output the image. The SConversion must therefore outlive the hook call,
 * and ConnectHostChain must run before any request.
 */
#include "testing/host_chain.h"

#include <thread>

#include "testing/fake_freeimage.h"

namespace NQuarvo::NTesting {
namespace {

using NPictorinModule::IImageOutputCached;
using NPictorinModule::IImageOutputWithTimeCached;

// What both links do once the key (and time) are set: answer from the
// cache when asked to look first, else convert as the conversion says.
bool AnswerOrConvert(SConversion& conversion, IImageOutputCached* output) {
  if (conversion.lookFirst && output->OutputCached() == S_OK) {
    conversion.answeredFromCache = true;
    return true;
  }
  if (conversion.askOnly) {
    return true;
  }
  std::this_thread::sleep_for(conversion.convertFor);
  // The image is copied into a stream that lives only for this call, so Output has to be finished
  // with it before the return.
  SFakeStream stream{conversion.image};
  return output->Output(stream.AsStream()) == S_OK;
}

bool HostConvert(EXTENSION_CONTROL_BLOCK*, void* job, void*, void*, IImageOutputCached* output) {
  auto& conversion = *static_cast<SConversion*>(job);
  output->SetCacheKey(conversion.key.c_str(), &conversion.sourceTime);
  return AnswerOrConvert(conversion, output);
}

bool HostConvertWithTime(EXTENSION_CONTROL_BLOCK*, void* job, void*, void*,
                         IImageOutputWithTimeCached* output) {
  auto& conversion = *static_cast<SConversion*>(job);
  IImageOutputCached* cached = output;
  // This path sets the key with a zero time and passes the source time only through SetTime.
  const FILETIME unrelated{};
  cached->SetCacheKey(conversion.key.c_str(), &unrelated);
  output->SetTime(&conversion.sourceTime);
  return AnswerOrConvert(conversion, cached);
}

}  // namespace

void ConnectHostChain(const CModuleFile& library) {
  *library.Variable<OnConvertFn>("OnConvertNext") = &HostConvert;
  *library.Variable<OnConvertWithTimeFn>("OnConvertWithTimeNext") = &HostConvertWithTime;
}

SConversion RunConversion(const CModuleFile& library, const std::string& key,
                          std::uint64_t sourceTime, const std::vector<BYTE>& image,
                          CRecordingRequest& request, CCountingHostOutput& host, bool withTime,
                          bool* hookResult) {
  SConversion conversion{Key(key), Time(sourceTime), image};
  RunConversion(library, conversion, request, host, withTime, hookResult);
  return conversion;
}

void RunConversion(const CModuleFile& library, SConversion& conversion, CRecordingRequest& request,
                   CCountingHostOutput& host, bool withTime, bool* hookResult) {
  // Only the job and the host's output are passed; the two other arguments are null.
  if (withTime) {
    const auto hook = library.Function<OnConvertWithTimeFn>("OnConvertWithTime");
    *hookResult = hook(request.Block(), &conversion, nullptr, nullptr, &host);
  } else {
    const auto hook = library.Function<OnConvertFn>("OnConvert");
    *hookResult = hook(request.Block(), &conversion, nullptr, nullptr, &host);
  }
}

}  // namespace NQuarvo::NTesting
