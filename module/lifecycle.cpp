#include "module/lifecycle.h"

#include <utility>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "cache/release_thread.h"
#include "output/pending_misses.h"
#include "platform/export.h"
#include "platform/platform.h"
#include "settings/settings_reader.h"
#include "snapshot/snapshot_problems.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_settings.h"
#include "snapshot/snapshot_thread.h"

namespace NQuarvo {
namespace {

constexpr WCHAR kSettingsFileName[] = {'Q', 'u', 'a', 'r', 'v', 'o', '.', 's',
                                       'e', 't', 't', 'i', 'n', 'g', 0};
constexpr WCHAR kVerbatimPrefix[] = {'\\', '\\', '?', '\\', 0};

// Written once by the entry point, read by Loaded. Held as a function-local
// object so that it exists before any entry point, whatever the order in
// which the library's static objects are built.
std::basic_string<WCHAR>& ModuleDirectoryRecord() {
  static std::basic_string<WCHAR> folder;
  return folder;
}

// Started by Loaded when the settings were read without failure; stopped
// and let go by Unloaded, and by a second Loaded before it starts its own.
NPlatform::CThread g_releaseThread;

void StopReleaseThread() {
  if (g_releaseThread.IsStarted()) {
    g_releaseStop.Raise();
    g_releaseThread.Join();
  }
  g_releaseStop.Close();
}

// Started by Loaded when snapshots are written in the background; stopped
// by Unloaded before the last snapshot, and by a second Loaded.
NPlatform::CThread g_snapshotThread;

void StopSnapshotThread() {
  if (g_snapshotThread.IsStarted()) {
    g_snapshotStop.Raise();
    g_snapshotThread.Join();
  }
  g_snapshotStop.Close();
}

// Whether Unloaded writes a snapshot: only after a Loaded that succeeded
// with a snapshot file, and only once.
bool g_snapshotPending = false;

}  // namespace

std::basic_string<WCHAR> SnapshotPathIn(const std::basic_string<WCHAR>& folder,
                                        const std::basic_string<WCHAR>& file) {
  if (file.empty() || !NPlatform::IsRelativePath(file)) {
    return file;
  }
  return NPlatform::CombinePath(folder, file);
}

void RecordModuleDirectory(std::basic_string<WCHAR> folder) {
  ModuleDirectoryRecord() = std::move(folder);
}

std::basic_string<WCHAR> SettingsPathIn(const std::basic_string<WCHAR>& folder) {
  std::basic_string<WCHAR> path = NPlatform::CombinePath(folder, kSettingsFileName);
  if (path.compare(0, 4, kVerbatimPrefix) == 0) {
    path.erase(0, 4);
  }
  return path;
}

}  // namespace NQuarvo

using namespace NQuarvo;

extern "C" QUARVO_EXPORT bool Loaded() {
  // A second start-up without a shut-down between must not leave a thread
  // behind that waits on a signal nobody raises.
  StopSnapshotThread();
  StopReleaseThread();
  g_snapshotPending = false;
  g_settings = kDefaultSettings;
  g_snapshotSettings = SSnapshotSettings{};
  g_snapshotCounts.written.store(0);
  g_snapshotCounts.failed.store(0);
  ForgetSnapshotProblems();
  // Also empties a store that an earlier start-up left filled, so that the
  // byte count matches what is stored.
  g_cache.Init();
  g_pendingMisses.Clear();
  const std::basic_string<WCHAR>& folder = ModuleDirectoryRecord();
  const HRESULT status = LoadSettings(SettingsPathIn(folder).c_str());
  if (status < 0) {
    g_snapshotSettings = SSnapshotSettings{};
    return false;
  }
  g_snapshotSettings.file = SnapshotPathIn(folder, g_snapshotSettings.file);
  if (!g_snapshotSettings.file.empty()) {
    // Before the release thread starts, so that its first sweep already
    // finds what came back; a file that can't be read restores nothing.
    RestoreSnapshot(g_snapshotSettings.file, NPlatform::ToUInt64(NPlatform::CurrentFileTime()));
    g_snapshotPending = true;
    // Not being able to write in the background is no reason to refuse the
    // start: Unloaded still writes.
    if (g_snapshotSettings.interval != 0 && g_snapshotStop.Make() &&
        !g_snapshotThread.Start(&SnapshotThreadProc)) {
      g_snapshotStop.Close();
    }
  }
  // Not being able to expire entries is no reason to refuse the start.
  if (g_releaseStop.Make() && !g_releaseThread.Start(&ReleaseThreadProc)) {
    g_releaseStop.Close();
  }
  return true;
}

extern "C" QUARVO_EXPORT bool Unloaded() {
  StopSnapshotThread();
  StopReleaseThread();
  // With no other thread left in the store, and before its lock goes. A
  // failed write leaves the earlier file and is only counted.
  if (g_snapshotPending) {
    g_snapshotPending = false;
    WriteSnapshotNow();
  }
  // Only now: a sweep in progress has finished with the lock.
  g_cache.Delete();
  return true;
}
