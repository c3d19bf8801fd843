#include "output/dadev_output.h"

#include "output/cached_response.h"
#include "output/image_store.h"

namespace NQuarvo {

// The host has the fresh image in hand, so whenever the cache can't answer
// (the entry under the key has another source time, went in the window since
// Insert, can't be labelled, or the method is refused) the image goes on to
// the host's Output rather than being lost.
HRESULT CDadevOutput::Output(FIMEMORY* stream) {
  if (StoreImage(m_key, m_sourceTime, stream) == EStoreOutcome::kCached &&
      AnswerFromCache(m_request, m_key, m_sourceTime)) {
    return S_OK;
  }
  return m_next->Output(stream);
}

HRESULT CDadevOutput::SetCacheKey(const WCHAR* key, const FILETIME* time) {
  m_key = key;
  m_sourceTime = *time;
  return m_next->SetCacheKey(key, time);
}

HRESULT CDadevOutput::OutputCached() {
  const CCachedResponse response(m_key, m_sourceTime);
  if (!response.Usable()) {
    return m_next->OutputCached();
  }
  return response.Send(m_request);
}

}  // namespace NQuarvo
