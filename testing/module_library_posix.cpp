/*
 * Loads the module with dlopen and looks up its exports with dlsym; the handle is closed when the
 * object is destroyed.
 */
#include <dlfcn.h>

#include "testing/module_library.h"

namespace NQuarvo::NTesting {

std::unique_ptr<CModuleLibrary> CModuleLibrary::Load(const std::filesystem::path& file,
                                                     std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail the load here instead of at its first call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return nullptr;
  }
  return std::unique_ptr<CModuleLibrary>(new CModuleLibrary(handle));
}

CModuleLibrary::~CModuleLibrary() {
  dlclose(m_handle);
}

void* CModuleLibrary::Export(const char* name) const {
  return dlsym(m_handle, name);
}

std::string ModuleFileName(const std::string& stem) {
  return stem + ".so";
}

}  // namespace NQuarvo::NTesting
