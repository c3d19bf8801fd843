// CDadevOutputWithTime: the caching wrapper of the with-time chain.
//
// As CDadevOutput, with a second way to give the source's time (SetTime, on
// its IImageOutputWithTime side); whichever of SetCacheKey and SetTime came
// last decides it. Calls go on to the matching side of the host's output.
#pragma once

#include "cache/cache_key.h"
#include "host/output_interfaces.h"
#include "platform/types.h"

namespace NQuarvo {

class CDadevOutputWithTime final : public NPictorinModule::IImageOutputWithTimeCached {
 public:
  CDadevOutputWithTime(EXTENSION_CONTROL_BLOCK* request,
                       NPictorinModule::IImageOutputWithTimeCached* next)
      : m_request(request), m_next(next) {}
  CDadevOutputWithTime(const CDadevOutputWithTime&) = delete;
  CDadevOutputWithTime& operator=(const CDadevOutputWithTime&) = delete;
  ~CDadevOutputWithTime() = default;

  // One Output serves both sides.
  HRESULT Output(FIMEMORY* stream) override;
  HRESULT SetTime(const FILETIME* time) override;
  HRESULT SetCacheKey(const WCHAR* key, const FILETIME* time) override;
  HRESULT OutputCached() override;

 private:
  NPictorinModule::IImageOutputCached* NextCached() const { return m_next; }
  NPictorinModule::IImageOutputWithTime* NextWithTime() const { return m_next; }

  EXTENSION_CONTROL_BLOCK* m_request;                   // borrowed
  NPictorinModule::IImageOutputWithTimeCached* m_next;  // borrowed
  CacheKey m_key;                                       // empty until SetCacheKey
  FILETIME m_sourceTime{};                              // read only while m_key is set
};

}  // namespace NQuarvo
