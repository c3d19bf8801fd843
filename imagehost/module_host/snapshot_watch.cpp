#include "imagehost/module_host/snapshot_watch.h"

#include "imagehost/module_host/module_library.h"

namespace NImageHost {

void CSnapshotWatch::Observe(const QuarvoCacheStatistics& figures, Clock::time_point now) {
  if (figures.snapshotsWritten == kQuarvoFieldUnknown) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Readings from different threads can arrive out of order: an older,
  // smaller count is no rise, and a later rise never moves the time back.
  if (figures.snapshotsWritten > m_written) {
    m_written = figures.snapshotsWritten;
    if (!m_lastRise || now > *m_lastRise) {
      m_lastRise = now;
    }
  }
}

std::optional<double> CSnapshotWatch::AgeSeconds(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_lastRise) {
    return std::nullopt;
  }
  const auto age = now > *m_lastRise ? now - *m_lastRise : Clock::duration::zero();
  return std::chrono::duration<double>(age).count();
}

}  // namespace NImageHost
