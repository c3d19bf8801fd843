// CHostOutput: the host's own output object, the last link of the chain.
//
// Output answers with the encoded image it is given (status, Content-Type,
// Content-Length, Last-Modified, body); OutputCached reports that the host
// keeps no cache of its own. Lives on the request's stack; one thread.
#pragma once

#include <cstdint>

#include "host/output_interfaces.h"
#include "imagehost/module_host/response_sink.h"

namespace NImageHost {

class CHostOutput final : public NPictorinModule::IImageOutputCached {
 public:
  explicit CHostOutput(IResponseSink& channel) : m_channel(channel) {}
  CHostOutput(const CHostOutput&) = delete;
  CHostOutput& operator=(const CHostOutput&) = delete;
  ~CHostOutput() = default;

  HRESULT Output(FIMEMORY* stream) override;
  HRESULT SetCacheKey(const WCHAR* key, const FILETIME* time) override;
  HRESULT OutputCached() override;

  // The source time for Last-Modified when no SetCacheKey came.
  void SetSourceTime(std::uint64_t fileTime) { m_sourceTime = fileTime; }

 private:
  IResponseSink& m_channel;  // borrowed
  std::uint64_t m_sourceTime = 0;
};

}  // namespace NImageHost
