// CModuleLibrary: the server's module, a module file (host/module_file.h)
// loaded by path, with its links filled.
//
// Load opens the file, finds every export the host needs, points the chain
// links at this host's functions and FreeImageAPI at the host's table, before
// any request. Loaded and Unloaded are called by their own methods; the file
// is closed on destruction. The server calls Load, Loaded, Unloaded and the
// destructor while no request runs; Statistics, Settings and
// SnapshotAgeSeconds may be called from any thread between Loaded and
// Unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/host_links.h"
#include "host/module_file.h"
#include "imagehost/module_host/snapshot_watch.h"
#include "module/quarvo_settings.h"
#include "module/quarvo_statistics.h"

namespace NImageHost {

// What the host puts in a field of the module's figures before it asks: a
// module that leaves it so (one of an older version) does not know it.
inline constexpr std::uint64_t kQuarvoFieldUnknown = ~std::uint64_t{0};

class CModuleLibrary {
 public:
  ~CModuleLibrary();
  CModuleLibrary(const CModuleLibrary&) = delete;
  CModuleLibrary& operator=(const CModuleLibrary&) = delete;

  // Null, with *error saying why, if the file can't be loaded or lacks one of
  // the module's exports.
  static std::unique_ptr<CModuleLibrary> Load(const std::string& path, std::string* error);

  const std::string& Path() const { return m_path; }
  // Where the module looks for its settings: Quarvo.setting in the folder
  // of the module file, its links resolved, as the module finds it.
  const std::string& SettingsPath() const { return m_settingsPath; }
  std::int32_t ModuleId() const { return *m_moduleId; }
  OnConvertFn OnConvert() const { return m_onConvert; }

  // Calls the module's Loaded once and gives its result.
  bool CallLoaded();
  // Calls Unloaded once if Loaded was called; no hook may run from then on.
  void CallUnloaded();

  // The module's cache figures, between Loaded and Unloaded; false if the
  // module doesn't give them (a module without the export) or refused.
  // Fields a module of an older version leaves are kQuarvoFieldUnknown.
  // Each reading also dates the module's snapshots (SnapshotAgeSeconds).
  bool Statistics(QuarvoCacheStatistics* statistics) const;
  // Seconds since the module's latest snapshot, as dated by the readings of
  // its figures so far; none before its first (or without figures).
  std::optional<double> SnapshotAgeSeconds() const;

  // The settings in force, between Loaded and Unloaded; false if the module
  // doesn't report them (a module without the export) or refused.
  bool Settings(QuarvoCacheSettings* settings) const;

 private:
  using LifecycleFn = bool (*)();

  CModuleLibrary(std::unique_ptr<NQuarvo::CModuleFile> file, std::string path)
      : m_file(std::move(file)), m_path(std::move(path)) {}

  std::unique_ptr<NQuarvo::CModuleFile> m_file;
  std::string m_path;
  OnConvertFn m_onConvert = nullptr;
  LifecycleFn m_loaded = nullptr;
  LifecycleFn m_unloaded = nullptr;
  QuarvoGetCacheStatisticsFn m_statistics = nullptr;  // optional export
  QuarvoGetCacheSettingsFn m_settings = nullptr;      // optional export
  std::string m_settingsPath;
  mutable CSnapshotWatch m_snapshots;
  std::int32_t* m_moduleId = nullptr;
  bool m_loadedCalled = false;
};

}  // namespace NImageHost
