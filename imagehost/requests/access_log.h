// One line per request on standard output. Thread-safe: lines never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace NImageHost {

// How the module took part in a request, for the log.
enum class ECacheOutcome {
  kNone,    // no conversion was asked for (an error, the index page)
  kHit,     // the module answered from its cache, nothing was converted
  kStored,  // converted, then answered by the module from what it stored
  kMiss,    // converted and answered by the host
  kOff,     // converted with no module loaded
};

// "none", "hit", "stored", "miss" or "off".
std::string_view CacheOutcomeName(ECacheOutcome outcome);

// Whether a request waited for a conversion: one it started, or one another
// request had started.
enum class EConversionWait { kNone, kOwn, kShared };

struct SAccessRecord {
  std::string_view client;
  std::string_view method;
  std::string_view target;
  unsigned status = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
  ECacheOutcome cache = ECacheOutcome::kNone;
  EConversionWait waited = EConversionWait::kNone;
};

// The line for a record, without its newline; control characters and quotes
// in what the client sent are escaped.
std::string FormatAccessLine(const SAccessRecord& record);

void WriteAccessLine(const SAccessRecord& record);

}  // namespace NImageHost
