// The page served at /metrics: the server's counters in the Prometheus text
// exposition format (version 0.0.4), every name prefixed imagehost_.
//
// Counters end in _total, durations are in seconds, and the histogram's
// buckets are cumulative as the format requires (the snapshot's are not).
// Series with a fixed set of labels (cache outcomes, drop reasons) are always
// present, at 0 until something happens; status codes appear once seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imagehost/server_counters.h"
#include "module/quarvo_statistics.h"

namespace NImageHost {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the counters don't hold: fixed when the server starts.
struct SMetricsInfo {
  bool moduleLoaded = false;  // a module runs the conversions (false with --no-module)
  bool loadedAnswer = false;  // what its Loaded returned: its settings are in force
  unsigned threads = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// module: the module's own figures, when it gives them (null: none); a
// field left at kQuarvoFieldUnknown (module_host/module_library.h) is left
// out. snapshotAgeSeconds: since the module's latest snapshot, if it has
// written one.
std::string MetricsText(const SCounterSnapshot& counters, const SMetricsInfo& info,
                        const QuarvoCacheStatistics* module = nullptr,
                        std::optional<double> snapshotAgeSeconds = std::nullopt);

}  // namespace NImageHost
