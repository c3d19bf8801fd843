#include "bench/installed_module.h"

namespace NQuarvo::NBench {
namespace {

namespace fs = std::filesystem;
using LifecycleFn = bool (*)();

}  // namespace

std::unique_ptr<CInstalledModule> CInstalledModule::Install(const fs::path& moduleFile,
                                                            const std::string& settingsText,
                                                            OnConvertFn hostConvert,
                                                            std::string* error) {
  // Owns the folder from here on, so that every failure below removes it.
  std::unique_ptr<CInstalledModule> installed(new CInstalledModule(moduleFile, settingsText));
  if (!installed->m_folder.Failure().empty()) {
    *error = installed->m_folder.Failure();
    return nullptr;
  }
  installed->m_library = CModuleFile::Load(installed->m_folder.ModulePath(), error);
  if (!installed->m_library) {
    return nullptr;
  }
  const CModuleFile& library = *installed->m_library;
  auto* freeImageSlot = library.Variable<void**>("FreeImageAPI");
  auto* nextSlot = library.Variable<OnConvertFn>("OnConvertNext");
  installed->m_hook = library.Function<OnConvertFn>("OnConvert");
  installed->m_statistics = library.Function<QuarvoGetCacheStatisticsFn>("GetCacheStatistics");
  const auto loaded = library.Function<LifecycleFn>("Loaded");
  // Unloaded is checked here because the destructor calls it without a check once m_loaded is set.
  if (freeImageSlot == nullptr || nextSlot == nullptr || installed->m_hook == nullptr ||
      installed->m_statistics == nullptr || loaded == nullptr ||
      library.Function<LifecycleFn>("Unloaded") == nullptr) {
    *error = "the module lacks an export the replay needs";
    return nullptr;
  }
  installed->m_freeImage = std::make_unique<NTesting::CFakeFreeImage>(*freeImageSlot);
  *nextSlot = hostConvert;
  // Set before Loaded runs, so even when Loaded refuses, destroying the object still calls
  // Unloaded.
  installed->m_loaded = true;
  if (!loaded()) {
    *error = "Loaded refused the settings:\n" + settingsText;
    return nullptr;
  }
  return installed;
}

CInstalledModule::CInstalledModule(const fs::path& moduleFile, const std::string& settingsText)
    : m_folder(moduleFile, settingsText) {}

CInstalledModule::~CInstalledModule() {
  if (m_loaded) {
    m_library->Function<LifecycleFn>("Unloaded")();
  }
  m_freeImage.reset();
  m_library.reset();
}

bool CInstalledModule::Request(EXTENSION_CONTROL_BLOCK* request, void* job,
                               NPictorinModule::IImageOutputCached* hostOutput) const {
  // The hook's third and fourth arguments are always null here.
  return m_hook(request, job, nullptr, nullptr, hostOutput);
}

bool CInstalledModule::Statistics(QuarvoCacheStatistics* figures) const {
  *figures = QuarvoCacheStatistics{};
  figures->size = sizeof(QuarvoCacheStatistics);
  return m_statistics(figures) == S_OK;
}

}  // namespace NQuarvo::NBench
