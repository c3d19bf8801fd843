#include "imagehost/requests/recent_keys.h"

#include <functional>

namespace NImageHost {

CRecentKeys& CRecentKeys::ForThisThread() {
  thread_local CRecentKeys keys;
  return keys;
}

SParsedRequest CRecentKeys::Parse(std::string_view target) {
  SSlot& slot = m_slots[std::hash<std::string_view>()(target) % kSlots];
  if (!slot.target.empty() && slot.target == target) {
    SParsedRequest parsed;
    parsed.key = slot.key;
    return parsed;
  }
  SParsedRequest parsed = ParseImageRequest(target);
  if (parsed.key && !target.empty() && target.size() <= kMaxKeptTarget) {
    slot.target.assign(target);
    slot.key = *parsed.key;
  }
  return parsed;
}

}  // namespace NImageHost
