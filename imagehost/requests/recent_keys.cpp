/*
 * Returns parsed image request keys from a per-thread table indexed by the target's hash, parsing
 * only when the slot holds another target.
 */
#include "imagehost/requests/recent_keys.h"

#include <functional>
#include <utility>

namespace NImageHost {

CRecentKeys& CRecentKeys::ForThisThread() {
  thread_local CRecentKeys keys;
  return keys;
}

const SRequestKey* CRecentKeys::Parse(std::string_view target, std::string* error) {
  SSlot& slot = m_slots[std::hash<std::string_view>()(target) % kSlots];
  if (!slot.target.empty() && slot.target == target) {
    return &slot.key;
  }
  SParsedRequest parsed = ParseImageRequest(target);
  if (!parsed.key) {
    *error = std::move(parsed.error);
    return nullptr;
  }
  // An empty target is never stored, because an empty slot target marks the slot unused; its key
  // goes to m_spare instead.
  if (target.empty() || target.size() > kMaxKeptTarget) {
    m_spare = std::move(*parsed.key);
    return &m_spare;
  }
  slot.target.assign(target);
  slot.key = std::move(*parsed.key);
  return &slot.key;
}

}  // namespace NImageHost
