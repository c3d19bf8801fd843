// How the module took part in a request: for the access log, and counted
// by the server's counters.
#pragma once

#include <string_view>

namespace NImageHost {

enum class ECacheOutcome {
  kNone,    // no conversion was asked for (an error, the index page)
  kHit,     // the module answered from its cache, nothing was converted
  kStored,  // converted, then answered by the module from what it stored
  kMiss,    // converted and answered by the host
  kOff,     // converted with no module loaded
};

// "none", "hit", "stored", "miss" or "off".
inline std::string_view CacheOutcomeName(ECacheOutcome outcome) {
  switch (outcome) {
    case ECacheOutcome::kHit:
      return "hit";
    case ECacheOutcome::kStored:
      return "stored";
    case ECacheOutcome::kMiss:
      return "miss";
    case ECacheOutcome::kOff:
      return "off";
    case ECacheOutcome::kNone:
      break;
  }
  return "none";
}

}  // namespace NImageHost
