// The Windows build has no image library to convert with: it replays a
// catalogue that the native build measured (quarvo-replay --write-catalogue).
#include <cstdio>

#include "bench/replay_trace.h"

namespace NQuarvo::NBench {

std::vector<SMeasuredConversion> MeasureConversions(const std::vector<std::string>& sources) {
  if (!sources.empty()) {
    std::fprintf(stderr, "replay: this build converts nothing; give it --catalogue FILE\n");
  }
  return {};
}

}  // namespace NQuarvo::NBench
