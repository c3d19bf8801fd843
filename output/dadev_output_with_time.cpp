#include "output/dadev_output_with_time.h"

#include "output/cached_response.h"
#include "output/image_store.h"

namespace NQuarvo {

// The host has the fresh image in hand, so whenever the cache can't answer
// (the entry under the key has another source time, went in the window since
// Insert, can't be labelled, or the method is refused) the image goes on to
// the host's Output rather than being lost.
HRESULT CDadevOutputWithTime::Output(FIMEMORY* stream) {
  if (StoreImage(m_key, m_sourceTime, stream) == EStoreOutcome::kCached &&
      AnswerFromCache(m_request, m_key, m_sourceTime)) {
    return S_OK;
  }
  return NextCached()->Output(stream);
}

HRESULT CDadevOutputWithTime::SetTime(const FILETIME* time) {
  m_sourceTime = *time;
  return NextWithTime()->SetTime(time);
}

HRESULT CDadevOutputWithTime::SetCacheKey(const WCHAR* key, const FILETIME* time) {
  m_key = key;
  m_sourceTime = *time;
  return NextCached()->SetCacheKey(key, time);
}

HRESULT CDadevOutputWithTime::OutputCached() {
  const CCachedResponse response(m_key, m_sourceTime);
  if (!response.Usable()) {
    return NextCached()->OutputCached();
  }
  return response.Send(m_request);
}

}  // namespace NQuarvo
