#include "testing/host_chain.h"

#include <thread>

#include "testing/fake_freeimage.h"

namespace NQuarvo::NTesting {
namespace {

using NPictorinModule::IImageOutputCached;
using NPictorinModule::IImageOutputWithTimeCached;

bool HostConvert(EXTENSION_CONTROL_BLOCK*, void* job, void*, void*, IImageOutputCached* output) {
  auto& conversion = *static_cast<SConversion*>(job);
  output->SetCacheKey(conversion.key.c_str(), &conversion.sourceTime);
  if (conversion.lookFirst && output->OutputCached() == S_OK) {
    conversion.answeredFromCache = true;
    return true;
  }
  if (conversion.askOnly) {
    return true;
  }
  std::this_thread::sleep_for(conversion.convertFor);
  SFakeStream stream{conversion.image};
  return output->Output(stream.AsStream()) == S_OK;
}

bool HostConvertWithTime(EXTENSION_CONTROL_BLOCK*, void* job, void*, void*,
                         IImageOutputWithTimeCached* output) {
  auto& conversion = *static_cast<SConversion*>(job);
  IImageOutputCached* cached = output;
  const FILETIME unrelated{};
  cached->SetCacheKey(conversion.key.c_str(), &unrelated);
  output->SetTime(&conversion.sourceTime);
  if (conversion.lookFirst && cached->OutputCached() == S_OK) {
    conversion.answeredFromCache = true;
    return true;
  }
  if (conversion.askOnly) {
    return true;
  }
  std::this_thread::sleep_for(conversion.convertFor);
  SFakeStream stream{conversion.image};
  return cached->Output(stream.AsStream()) == S_OK;
}

}  // namespace

void ConnectHostChain(const CModuleLibrary& library) {
  *library.Variable<OnConvertFn>("OnConvertNext") = &HostConvert;
  *library.Variable<OnConvertWithTimeFn>("OnConvertWithTimeNext") = &HostConvertWithTime;
}

SConversion RunConversion(const CModuleLibrary& library, const std::string& key,
                          std::uint64_t sourceTime, const std::vector<BYTE>& image,
                          CRecordingRequest& request, CCountingHostOutput& host, bool withTime,
                          bool* hookResult) {
  SConversion conversion{Key(key), Time(sourceTime), image};
  RunConversion(library, conversion, request, host, withTime, hookResult);
  return conversion;
}

void RunConversion(const CModuleLibrary& library, SConversion& conversion,
                   CRecordingRequest& request, CCountingHostOutput& host, bool withTime,
                   bool* hookResult) {
  if (withTime) {
    const auto hook = library.Function<OnConvertWithTimeFn>("OnConvertWithTime");
    *hookResult = hook(request.Block(), &conversion, nullptr, nullptr, &host);
  } else {
    const auto hook = library.Function<OnConvertFn>("OnConvert");
    *hookResult = hook(request.Block(), &conversion, nullptr, nullptr, &host);
  }
}

}  // namespace NQuarvo::NTesting
