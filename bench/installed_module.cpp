#include "bench/installed_module.h"

#include <chrono>
#include <fstream>
#include <random>
#include <system_error>

namespace NQuarvo::NBench {
namespace {

namespace fs = std::filesystem;
using LifecycleFn = bool (*)();

fs::path FreshFolder(std::error_code* failure) {
  std::random_device random;
  const fs::path folder =
      fs::temp_directory_path(*failure) /
      ("quarvo-dll-replay-" + std::to_string(random()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!*failure) {
    fs::create_directories(folder, *failure);
  }
  return folder;
}

}  // namespace

std::unique_ptr<CInstalledModule> CInstalledModule::Install(const fs::path& moduleFile,
                                                            const std::string& settingsText,
                                                            OnConvertFn hostConvert,
                                                            std::string* error) {
  std::error_code failure;
  const fs::path folder = FreshFolder(&failure);
  if (failure) {
    *error = "cannot make a folder for the module: " + failure.message();
    return nullptr;
  }
  // Owns the folder from here on, so that every failure below removes it.
  std::unique_ptr<CInstalledModule> installed(new CInstalledModule(folder, nullptr));
  const fs::path copy = folder / ModuleFileName("Quarvo");
  fs::copy_file(moduleFile, copy, failure);
  if (failure) {
    *error = "cannot copy " + moduleFile.string() + ": " + failure.message();
    return nullptr;
  }
  {
    std::ofstream settings(folder / "Quarvo.setting", std::ios::binary);
    settings << settingsText;
    if (!settings.flush()) {
      *error = "cannot write the settings file in " + folder.string();
      return nullptr;
    }
  }
  installed->m_library = CModuleFile::Load(copy, error);
  if (!installed->m_library) {
    return nullptr;
  }
  const CModuleFile& library = *installed->m_library;
  auto* freeImageSlot = library.Variable<void**>("FreeImageAPI");
  auto* nextSlot = library.Variable<OnConvertFn>("OnConvertNext");
  installed->m_hook = library.Function<OnConvertFn>("OnConvert");
  installed->m_statistics = library.Function<QuarvoGetCacheStatisticsFn>("GetCacheStatistics");
  const auto loaded = library.Function<LifecycleFn>("Loaded");
  if (freeImageSlot == nullptr || nextSlot == nullptr || installed->m_hook == nullptr ||
      installed->m_statistics == nullptr || loaded == nullptr ||
      library.Function<LifecycleFn>("Unloaded") == nullptr) {
    *error = "the module lacks an export the replay needs";
    return nullptr;
  }
  installed->m_freeImage = std::make_unique<NTesting::CFakeFreeImage>(*freeImageSlot);
  *nextSlot = hostConvert;
  installed->m_loaded = true;
  if (!loaded()) {
    *error = "Loaded refused the settings:\n" + settingsText;
    return nullptr;
  }
  return installed;
}

CInstalledModule::CInstalledModule(fs::path folder, std::unique_ptr<CModuleFile> library)
    : m_folder(std::move(folder)), m_library(std::move(library)) {}

CInstalledModule::~CInstalledModule() {
  if (m_loaded) {
    m_library->Function<LifecycleFn>("Unloaded")();
  }
  m_freeImage.reset();
  m_library.reset();
  std::error_code ignored;
  fs::remove_all(m_folder, ignored);
}

bool CInstalledModule::Request(EXTENSION_CONTROL_BLOCK* request, void* job,
                               NPictorinModule::IImageOutputCached* hostOutput) const {
  return m_hook(request, job, nullptr, nullptr, hostOutput);
}

bool CInstalledModule::Statistics(QuarvoCacheStatistics* figures) const {
  *figures = QuarvoCacheStatistics{};
  figures->size = sizeof(QuarvoCacheStatistics);
  return m_statistics(figures) == S_OK;
}

}  // namespace NQuarvo::NBench
