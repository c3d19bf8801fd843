#include "output/dadev_output_with_time.h"

#include "output/image_store.h"

namespace NQuarvo {

HRESULT CDadevOutputWithTime::Output(FIMEMORY* stream) {
  if (StoreImage(m_key, m_sourceTime, stream) == EStoreOutcome::kCached) {
    return OutputCached();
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
  static_cast<void>(m_request);
  return NextCached()->OutputCached();
}

}  // namespace NQuarvo
