#include "output/dadev_output.h"

#include "output/image_store.h"

namespace NQuarvo {

HRESULT CDadevOutput::Output(FIMEMORY* stream) {
  if (StoreImage(m_key, m_sourceTime, stream) == EStoreOutcome::kCached) {
    return OutputCached();
  }
  return m_next->Output(stream);
}

HRESULT CDadevOutput::SetCacheKey(const WCHAR* key, const FILETIME* time) {
  m_key = key;
  m_sourceTime = *time;
  return m_next->SetCacheKey(key, time);
}

HRESULT CDadevOutput::OutputCached() {
  static_cast<void>(m_request);
  return m_next->OutputCached();
}

}  // namespace NQuarvo
