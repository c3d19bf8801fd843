// CInstalledModule: the built module file copied into a fresh folder of its
// own with a Quarvo.setting beside it, loaded by path as a host loads it,
// with the host's FreeImage table (the testing stand-in) and the next link of
// the plain chain filled in. The folder and the library go with the object.
//
// The module's state is process-wide: one installed module at a time, and
// a new one only after the last is destroyed (Unloaded, then the library
// released), so that each run starts from a store no earlier run touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "host/host_links.h"
#include "host/module_file.h"
#include "module/quarvo_statistics.h"
#include "testing/fake_freeimage.h"
#include "testing/module_folder.h"

namespace NQuarvo::NBench {

class CInstalledModule {
 public:
  // Null, with the reason in *error, if the copy, the settings file or the
  // load fails, if a hook or the statistics export is missing, or if Loaded
  // refuses the settings.
  static std::unique_ptr<CInstalledModule> Install(const std::filesystem::path& moduleFile,
                                                   const std::string& settingsText,
                                                   OnConvertFn hostConvert, std::string* error);
  // Unloaded if Loaded ran, then the library released and the folder removed.
  ~CInstalledModule();
  CInstalledModule(const CInstalledModule&) = delete;
  CInstalledModule& operator=(const CInstalledModule&) = delete;

  // One request through the module's plain hook; job goes to hostConvert.
  bool Request(EXTENSION_CONTROL_BLOCK* request, void* job,
               NPictorinModule::IImageOutputCached* hostOutput) const;

  // The module's figures now; false if it refuses the call.
  bool Statistics(QuarvoCacheStatistics* figures) const;

 private:
  CInstalledModule(const std::filesystem::path& moduleFile, const std::string& settingsText);

  // Outlives the library loaded from it.
  NTesting::CModuleFolder m_folder;
  std::unique_ptr<CModuleFile> m_library;
  // Points the module's FreeImageAPI export at the stand-in while loaded;
  // destroyed before the library.
  std::unique_ptr<NTesting::CFakeFreeImage> m_freeImage;
  OnConvertFn m_hook = nullptr;
  QuarvoGetCacheStatisticsFn m_statistics = nullptr;
  bool m_loaded = false;
};

}  // namespace NQuarvo::NBench
