/*
 * Writes a snapshot after each interval-second wait on g_snapshotStop that ends without the
 * signal. Each write is stamped with the current FILETIME and counted as written or failed.
 */
#include "snapshot/snapshot_thread.h"

#include "snapshot/snapshot_settings.h"
#include "snapshot/snapshot_writer.h"

namespace NQuarvo {

SSnapshotCounts g_snapshotCounts;
NPlatform::CStopSignal g_snapshotStop;

void WriteSnapshotNow() {
  const std::uint64_t now = NPlatform::ToUInt64(NPlatform::CurrentFileTime());
  if (WriteSnapshot(g_snapshotSettings.file, now)) {
    g_snapshotCounts.written.fetch_add(1);
  } else {
    g_snapshotCounts.failed.fetch_add(1);
  }
}

DWORD SnapshotThreadProc(void*) {
  // Without both an interval and a file, the thread ends at once, writing nothing.
  if (g_snapshotSettings.interval == 0 || g_snapshotSettings.file.empty()) {
    return 0;
  }
  // 64 bits: intervals beyond 4,294,967 seconds wait their full length.
  while (!g_snapshotStop.Wait(std::uint64_t{g_snapshotSettings.interval} * 1000)) {
    WriteSnapshotNow();
  }
  return 0;
}

}  // namespace NQuarvo
