// What the server says at start-up about the module's settings: the
// budget and MemoryFull word in force, and whether the settings file it
// looked for could be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "module/quarvo_settings.h"

namespace NImageHost {

// The settings file's word for a MemoryFull number, or "unknown (N)".
std::string MemoryFullWord(std::int32_t memoryFull);

// "budget N bytes, MemoryFull WORD", with what a full cache then does when
// it stores nothing new.
std::string SettingsSummary(const QuarvoCacheSettings& settings);

// Empty when path is a file this process can read; otherwise why not, as
// "no file" or "cannot read it: <the system's reason>".
std::string SettingsFileProblem(const std::string& path);

}  // namespace NImageHost
