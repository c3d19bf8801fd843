#include "imagehost/module_host/module_library.h"

#include <dlfcn.h>

#include "host/real_freeimage_table.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/module_host/conversion_chain.h"

namespace NImageHost {
namespace {

template <typename T>
T* Find(void* handle, const char* name, std::string* missing) {
  void* address = dlsym(handle, name);
  if (address == nullptr && missing != nullptr) {
    *missing += missing->empty() ? name : std::string(", ") + name;
  }
  return reinterpret_cast<T*>(address);
}

template <typename Fn>
Fn FindFunction(void* handle, const char* name, std::string* missing) {
  return reinterpret_cast<Fn>(Find<void>(handle, name, missing));
}

}  // namespace

std::unique_ptr<CModuleLibrary> CModuleLibrary::Load(const std::string& path, std::string* error) {
  // RTLD_LOCAL: the module's symbols don't resolve anyone else's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load module " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return nullptr;
  }
  std::unique_ptr<CModuleLibrary> module(new CModuleLibrary(handle, path));
  std::string missing;
  module->m_onConvert = FindFunction<OnConvertFn>(handle, "OnConvert", &missing);
  auto* convertNext = Find<OnConvertFn>(handle, "OnConvertNext", &missing);
  auto* withTimeNext = Find<OnConvertWithTimeFn>(handle, "OnConvertWithTimeNext", &missing);
  auto* coreNext = Find<OnConvertCoreFn>(handle, "OnConvertCoreNext", &missing);
  auto* freeImageApi = Find<void**>(handle, "FreeImageAPI", &missing);
  module->m_moduleId = Find<std::int32_t>(handle, "ModuleID", &missing);
  module->m_loaded = FindFunction<LifecycleFn>(handle, "Loaded", &missing);
  module->m_unloaded = FindFunction<LifecycleFn>(handle, "Unloaded", &missing);
  if (!missing.empty()) {
    *error = "module " + path + " lacks the export(s) " + missing;
    return nullptr;
  }
  // Optional: a module without it serves the same, only without figures.
  module->m_statistics =
      reinterpret_cast<QuarvoGetCacheStatisticsFn>(dlsym(handle, "GetCacheStatistics"));
  InitialiseFreeImage();
  *convertNext = &HostConvert;
  *withTimeNext = &HostConvertWithTime;
  *coreNext = &HostConvertCore;
  *freeImageApi = NQuarvo::RealFreeImageTable();
  return module;
}

CModuleLibrary::~CModuleLibrary() {
  CallUnloaded();
  dlclose(m_handle);
}

bool CModuleLibrary::CallLoaded() {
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
  return m_statistics(statistics) == S_OK;
}

void CModuleLibrary::CallUnloaded() {
  if (m_loadedCalled) {
    m_loadedCalled = false;
    m_unloaded();
  }
}

}  // namespace NImageHost
