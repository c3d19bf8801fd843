/*
 * Defines the stop signal and the release loop, which waits one period, sweeps, and then checks
 * stop and period again before the next wait.
 */
#include "cache/release_thread.h"

#include "cache/cache_settings.h"
#include "cache/image_cache.h"

namespace NQuarvo {

NPlatform::CStopSignal g_releaseStop;

DWORD ReleaseThreadProc(void*) {
  if (g_settings.releaseTime == 0) {
    return 0;
  }
  for (;;) {
    // 64 bits: periods beyond 4,294,967 seconds wait their full length.
    if (g_releaseStop.Wait(std::uint64_t{g_settings.releaseTime} * 1000)) {
      return 0;
    }
    g_cache.Sweep();
    // Checked after the sweep, so a stop raised while sweeping ends the loop without another wait.
    if (g_releaseStop.IsRaised() || g_settings.releaseTime == 0) {
      return 0;
    }
  }
}

}  // namespace NQuarvo
