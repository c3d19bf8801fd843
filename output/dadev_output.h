// CDadevOutput: the caching wrapper of the plain chain.
//
// Lives on OnConvert's stack for exactly the call of the next link, and
// serves that call's one thread; it has no lock. It stores each image handed
// to Output under the key given by SetCacheKey and answers from the cache;
// everything else goes on unchanged to the host's output (m_next).
#pragma once

#include "cache/cache_key.h"
#include "host/output_interfaces.h"
#include "platform/types.h"

namespace NQuarvo {

class CDadevOutput final : public NPictorinModule::IImageOutputCached {
 public:
  CDadevOutput(EXTENSION_CONTROL_BLOCK* request, NPictorinModule::IImageOutputCached* next)
      : m_request(request), m_next(next) {}
  CDadevOutput(const CDadevOutput&) = delete;
  CDadevOutput& operator=(const CDadevOutput&) = delete;
  ~CDadevOutput() = default;

  HRESULT Output(FIMEMORY* stream) override;
  HRESULT SetCacheKey(const WCHAR* key, const FILETIME* time) override;
  HRESULT OutputCached() override;

 private:
  EXTENSION_CONTROL_BLOCK* m_request;           // borrowed
  NPictorinModule::IImageOutputCached* m_next;  // borrowed
  CacheKey m_key;                               // empty until SetCacheKey
  FILETIME m_sourceTime{};                      // read only while m_key is set
};

}  // namespace NQuarvo
