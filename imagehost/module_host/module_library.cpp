/*
 * Loads the module file and wires it to the host. Load resolves every required export and reports
 * all missing names together. Only then does it point the module's next-link variables and
 * FreeImageAPI at the host's functions and table. The lifecycle methods track whether Loaded was
 * called, and Statistics and Settings refuse before that.
 */
#include "imagehost/module_host/module_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/module_host/conversion_chain.h"
#include "imagehost/module_host/host_freeimage_table.h"

namespace NImageHost {
namespace {

// An export of file, or null with its name added to *missing.
template <typename T>
T* Find(const NQuarvo::CModuleFile& file, const char* name, std::string* missing) {
  T* address = file.Variable<T>(name);
  if (address == nullptr) {
    *missing += missing->empty() ? name : std::string(", ") + name;
  }
  return address;
}

template <typename Fn>
Fn FindFunction(const NQuarvo::CModuleFile& file, const char* name, std::string* missing) {
  return reinterpret_cast<Fn>(Find<void>(file, name, missing));
}

// Quarvo.setting beside the file that holds address, the file's links
// resolved, as the module itself finds its folder; empty if the loader
// can't say.
std::string SettingsPathBeside(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                       &std::free);
  if (!resolved) {
    return {};
  }
  std::string path = resolved.get();
  // Keeps everything up to and including the last slash, so "/opt/m/lib.so" becomes "/opt/m/".
  // realpath gives an absolute path, so a slash is always found.
  path.erase(path.rfind('/') + 1);
  return path + "Quarvo.setting";
}

}  // namespace

std::unique_ptr<CModuleLibrary> CModuleLibrary::Load(const std::string& path, std::string* error) {
  std::string reason;
  std::unique_ptr<NQuarvo::CModuleFile> file = NQuarvo::CModuleFile::Load(path, &reason);
  if (!file) {
    *error = "cannot load module " + path + ": " + reason;
    return nullptr;
  }
  // Taken before file is moved into the module. The reference stays valid because the module now
  // owns that same object.
  const NQuarvo::CModuleFile& exports = *file;
  std::unique_ptr<CModuleLibrary> module(new CModuleLibrary(std::move(file), path));
  std::string missing;
  module->m_onConvert = FindFunction<OnConvertFn>(exports, "OnConvert", &missing);
  auto* convertNext = Find<OnConvertFn>(exports, "OnConvertNext", &missing);
  auto* withTimeNext = Find<OnConvertWithTimeFn>(exports, "OnConvertWithTimeNext", &missing);
  auto* coreNext = Find<OnConvertCoreFn>(exports, "OnConvertCoreNext", &missing);
  auto* freeImageApi = Find<void**>(exports, "FreeImageAPI", &missing);
  module->m_moduleId = Find<std::int32_t>(exports, "ModuleID", &missing);
  module->m_loaded = FindFunction<LifecycleFn>(exports, "Loaded", &missing);
  module->m_unloaded = FindFunction<LifecycleFn>(exports, "Unloaded", &missing);
  if (!missing.empty()) {
    *error = "module " + path + " lacks the export(s) " + missing;
    // Returning drops the module. Its destructor calls nothing, because Loaded was never called.
    return nullptr;
  }
  // Optional: a module without it serves the same, only without figures.
  module->m_statistics = exports.Function<QuarvoGetCacheStatisticsFn>("GetCacheStatistics");
  module->m_settings = exports.Function<QuarvoGetCacheSettingsFn>("GetCacheSettings");
  // Loaded's address serves only to let dladdr find the module's file.
  module->m_settingsPath = SettingsPathBeside(reinterpret_cast<void*>(module->m_loaded));
  // The links are written only after every export was found, so a failed Load never points them at
  // the host.
  InitialiseFreeImage();
  *convertNext = &HostConvert;
  *withTimeNext = &HostConvertWithTime;
  *coreNext = &HostConvertCore;
  *freeImageApi = HostFreeImageTable();
  return module;
}

CModuleLibrary::~CModuleLibrary() {
  // Before the file closes.
  CallUnloaded();
}

bool CModuleLibrary::CallLoaded() {
  // Set before the call, so Unloaded still runs when Loaded reports false.
  m_loadedCalled = true;
  return m_loaded();
}

bool CModuleLibrary::Statistics(QuarvoCacheStatistics* statistics) const {
  if (m_statistics == nullptr || !m_loadedCalled) {
    return false;
  }
  *statistics = QuarvoCacheStatistics{};
  statistics->size = sizeof(QuarvoCacheStatistics);
  statistics->timeSaved = kQuarvoFieldUnknown;
  statistics->storedCost = kQuarvoFieldUnknown;
  statistics->restoredEntries = kQuarvoFieldUnknown;
  statistics->restoredBytes = kQuarvoFieldUnknown;
  statistics->snapshotsWritten = kQuarvoFieldUnknown;
  statistics->snapshotsFailed = kQuarvoFieldUnknown;
  if (m_statistics(statistics) != S_OK) {
    return false;
  }
  // Only a reading the module accepted dates the snapshots.
  m_snapshots.Observe(*statistics, CSnapshotWatch::Clock::now());
  return true;
}

std::optional<double> CModuleLibrary::SnapshotAgeSeconds() const {
  return m_snapshots.AgeSeconds(CSnapshotWatch::Clock::now());
}

bool CModuleLibrary::Settings(QuarvoCacheSettings* settings) const {
  if (m_settings == nullptr || !m_loadedCalled) {
    return false;
  }
  *settings = QuarvoCacheSettings{};
  settings->size = sizeof(QuarvoCacheSettings);
  return m_settings(settings) == S_OK;
}

void CModuleLibrary::CallUnloaded() {
  // Clearing the flag first makes a repeat call, such as the destructor's after an explicit one,
  // do nothing.
  if (m_loadedCalled) {
    m_loadedCalled = false;
    m_unloaded();
  }
}

}  // namespace NImageHost
