// Start-up and shut-down of the module: the exported Loaded and Unloaded,
// and the module's folder recorded by the library's entry point.
//
// The host calls Loaded once before any hook and Unloaded once after the
// last; neither runs while a hook runs.
#pragma once

#include <string>

#include "platform/types.h"

namespace NQuarvo {

// Called by the entry point when the library is attached: the folder that
// holds the module file (the file's own name does not matter).
void RecordModuleDirectory(std::basic_string<WCHAR> folder);

// The path handed to the settings reader: the settings file in folder, and
// without a leading "\\?\" if the joined path has one.
std::basic_string<WCHAR> SettingsPathIn(const std::basic_string<WCHAR>& folder);

// The snapshot file's path as Loaded uses it: file itself when empty or not
// relative, else file in folder.
std::basic_string<WCHAR> SnapshotPathIn(const std::basic_string<WCHAR>& folder,
                                        const std::basic_string<WCHAR>& file);

}  // namespace NQuarvo

extern "C" {
bool Loaded();
bool Unloaded();
}
