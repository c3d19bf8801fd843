// SSnapshotSettings: where the cache's snapshot file is and how often it is
// written in the background, g_snapshotSettings.
//
// Written only by Loaded (reset, then read from the settings file, then the
// path made whole), before the snapshot thread exists; only read afterwards,
// so readers take no lock. Kept apart from CCacheSettings, which stays a
// literal type that can be a constant.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace NQuarvo {

struct SSnapshotSettings {
  // The snapshot file. Empty: no snapshot is read or written.
  std::basic_string<WCHAR> file;
  // Seconds between snapshots written in the background; 0: only Unloaded
  // writes one.
  std::uint32_t interval = 0;
};

extern SSnapshotSettings g_snapshotSettings;

}  // namespace NQuarvo
