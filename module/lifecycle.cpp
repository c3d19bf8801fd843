#include "module/lifecycle.h"

#include <utility>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "cache/release_thread.h"
#include "output/pending_misses.h"
#include "platform/export.h"
#include "platform/platform.h"
#include "settings/settings_reader.h"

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

}  // namespace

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
  StopReleaseThread();
  g_settings = kDefaultSettings;
  // Also empties a store that an earlier start-up left filled, so that the
  // byte count matches what is stored.
  g_cache.Init();
  g_pendingMisses.Clear();
  const HRESULT status = LoadSettings(SettingsPathIn(ModuleDirectoryRecord()).c_str());
  if (status < 0) {
    return false;
  }
  // Not being able to expire entries is no reason to refuse the start.
  if (g_releaseStop.Make() && !g_releaseThread.Start(&ReleaseThreadProc)) {
    g_releaseStop.Close();
  }
  return true;
}

extern "C" QUARVO_EXPORT bool Unloaded() {
  StopReleaseThread();
  // Only now: a sweep in progress has finished with the lock.
  g_cache.Delete();
  return true;
}
