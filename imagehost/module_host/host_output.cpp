/*
 * CHostOutput's methods. Output sends the whole encoded stream as one 200 response with
 * Last-Modified from the source time, and SetCacheKey only records that time.
 */
#include "imagehost/module_host/host_output.h"

#include "imagehost/imaging/image_conversion.h"
#include "output/http_date.h"
#include "platform/platform.h"

namespace NImageHost {

HRESULT CHostOutput::Output(FIMEMORY* stream) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (stream == nullptr || !StreamBytes(stream, &data, &size)) {
    return E_FAIL;
  }
  return m_channel.SendComplete(boost::beast::http::status::ok, StreamMimeType(stream),
                                NQuarvo::HttpDateString(m_sourceTime), data, size,
                                EResponder::kHost)
             ? S_OK
             : E_FAIL;
}

HRESULT CHostOutput::SetCacheKey(const WCHAR* /*key*/, const FILETIME* time) {
  m_sourceTime = NQuarvo::NPlatform::ToUInt64(*time);
  return S_OK;
}

// S_FALSE, never S_OK, so HostConvert never takes the host for having a cached answer.
HRESULT CHostOutput::OutputCached() {
  return S_FALSE;
}

}  // namespace NImageHost
