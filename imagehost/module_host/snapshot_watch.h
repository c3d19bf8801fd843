// CSnapshotWatch: when the module last wrote its cache snapshot, as far as
// the host can tell from the module's figures.
//
// The module reports how many snapshots it has written, not when, and the
// host cannot read the module's settings; so every reading of the figures
// is shown to the watch, and a rise in snapshotsWritten since the reading
// before dates the latest snapshot to that reading. The server reads the
// figures at least once a second and on every /metrics scrape, so the age
// it reports is at most about a second short. Thread-safe: readings come
// from the controlling thread and from every event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "module/quarvo_statistics.h"

namespace NImageHost {

class CSnapshotWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // figures as the module filled them at now; a snapshotsWritten the module
  // left at kQuarvoFieldUnknown (a module that writes no snapshots) is
  // ignored.
  void Observe(const QuarvoCacheStatistics& figures, Clock::time_point now);

  // Seconds from the reading that saw the latest snapshot to now; none
  // before the first snapshot.
  std::optional<double> AgeSeconds(Clock::time_point now) const;

 private:
  mutable std::mutex m_mutex;
  std::uint64_t m_written = 0;                  // guarded by m_mutex
  std::optional<Clock::time_point> m_lastRise;  // guarded by m_mutex
};

}  // namespace NImageHost
