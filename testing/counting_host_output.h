// The host's own output object at the end of a chain, as simple as a host
// can make it: it has no cache of its own (OutputCached says so) and takes
// every stream the module passes on, counting them. One per request.
#pragma once

#include "host/output_interfaces.h"

namespace NQuarvo::NTesting {

class CCountingHostOutput : public NPictorinModule::IImageOutputWithTimeCached {
 public:
  HRESULT Output(FIMEMORY*) override {
    ++outputs;
    return S_OK;
  }
  HRESULT SetTime(const FILETIME*) override { return S_OK; }
  HRESULT SetCacheKey(const WCHAR*, const FILETIME*) override { return S_OK; }
  HRESULT OutputCached() override { return S_FALSE; }

  int outputs = 0;
};

}  // namespace NQuarvo::NTesting
