// LoadSettings: reads the settings file into g_settings.
//
// Runs once per start-up on the thread that calls Loaded, after the defaults
// are in place and before the release thread exists, so it writes g_settings
// without the cache lock. It holds no state between calls.
//
// Settings are written in the order memoryMax, releaseTime, baseTime,
// memoryFull, then g_snapshotSettings' file and interval, each only once its
// own value is accepted; a later failure undoes none of them. The optional
// MemoryFull element is read after MemoryReleaseTime whether or not that was
// present, unless reading had already failed; when absent it leaves the
// result as it was. The optional SnapshotFile (a path, white space around it
// ignored) and SnapshotInterval (seconds) follow by the same rule.
//
// Result: S_OK when MemoryReleaseTime and its BaseTime were accepted; S_FALSE
// when the file did not load as well-formed XML, has no document element, or
// lacks MemoryReleaseTime or its BaseTime; E_FAIL for a negative number (SnapshotInterval's too), a
// BaseTime other than "Creation" and "LastAccess", or a MemoryFull other than
// "Refuse", "EvictLeastRecent" and "EvictLeastValuable"; any other negative status is the XML
// component's own error. Raises COutOfMemoryError when it cannot
// make its own strings; everything it holds is released as the error passes.
#pragma once

#include "platform/types.h"
#include "settings/out_of_memory.h"
#include "settings/xml_document.h"

namespace NQuarvo {

// Reads the zero-terminated path with this build's XML component. On
// Windows the calling thread must belong to an initialised COM apartment;
// the reader never initialises COM itself.
HRESULT LoadSettings(const WCHAR* path);

// The same reading with a given component; tests pass fakes.
HRESULT LoadSettings(const IXmlComponent& xml, const WCHAR* path);

}  // namespace NQuarvo
