// The release thread: every g_settings.releaseTime seconds it sweeps the
// store, removing expired idle entries, until g_releaseStop is raised.
//
// One such thread per module, started by Loaded after the settings were read
// and stopped by Unloaded, or by a second Loaded before it starts its own.
// It reads g_settings without a lock: the settings are written only before
// it starts.
#pragma once

#include "platform/platform.h"

namespace NQuarvo {

// Raised by Unloaded, and by a second Loaded; a wait ends at once and a
// sweep in progress runs to its end first.
extern NPlatform::CStopSignal g_releaseStop;

// The thread's body. Ignores its argument; returns 0 on every path.
DWORD ReleaseThreadProc(void* parameter);

}  // namespace NQuarvo
