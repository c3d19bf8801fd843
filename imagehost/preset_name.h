// The rule for a preset's name, shared by the command line that defines
// presets and the access check that looks them up: letters, digits, '-'
// and '_', 1 to 64 of them. A leaf: it includes nothing of the server's.
#pragma once

#include <string_view>

namespace NImageHost {

inline bool IsPresetName(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace NImageHost
