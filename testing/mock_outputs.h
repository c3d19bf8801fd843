// Recording stand-ins for the host's output objects.
#pragma once

#include <gmock/gmock.h>

#include "host/output_interfaces.h"

namespace NQuarvo::NTesting {

class MockOutputCached : public NPictorinModule::IImageOutputCached {
 public:
  MOCK_METHOD(HRESULT, Output, (FIMEMORY * stream), (override));
  MOCK_METHOD(HRESULT, SetCacheKey, (const WCHAR* key, const FILETIME* time), (override));
  MOCK_METHOD(HRESULT, OutputCached, (), (override));
};

// The same for the with-time output, which adds SetTime.
class MockOutputWithTimeCached : public NPictorinModule::IImageOutputWithTimeCached {
 public:
  MOCK_METHOD(HRESULT, Output, (FIMEMORY * stream), (override));
  MOCK_METHOD(HRESULT, SetTime, (const FILETIME* time), (override));
  MOCK_METHOD(HRESULT, SetCacheKey, (const WCHAR* key, const FILETIME* time), (override));
  MOCK_METHOD(HRESULT, OutputCached, (), (override));
};

}  // namespace NQuarvo::NTesting
