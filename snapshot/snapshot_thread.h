// The snapshot thread, and the one way the module writes its snapshot:
// WriteSnapshotNow, which counts each attempt.
//
// One such thread per module, started by Loaded when SnapshotFile and a
// SnapshotInterval above 0 were read, and stopped by Unloaded before it
// writes the last snapshot, or by a second Loaded before it starts its own.
// It reads g_snapshotSettings and g_settings without a lock: they are
// written only before it starts.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace NQuarvo {

// Snapshots written whole, and attempts that failed, since Loaded last
// reset them.
struct SSnapshotCounts {
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> failed{0};
};

extern SSnapshotCounts g_snapshotCounts;

// Raised by Unloaded, and by a second Loaded; a wait ends at once and a
// snapshot being written is finished first.
extern NPlatform::CStopSignal g_snapshotStop;

// Writes a snapshot of g_cache to g_snapshotSettings.file, stamped with the
// current time, and counts the result.
void WriteSnapshotNow();

// The thread's body: a snapshot every g_snapshotSettings.interval seconds
// until g_snapshotStop is raised. Ignores its argument; returns 0.
DWORD SnapshotThreadProc(void* parameter);

}  // namespace NQuarvo
