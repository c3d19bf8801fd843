/*
 * Loads the module with dlopen, finds exports with dlsym and closes the module with dlclose on
 * destruction. RTLD_NOW resolves every symbol at load, so a missing dependency fails Load at once.
 */
#include "host/module_file.h"

#include <dlfcn.h>

namespace NQuarvo {

std::unique_ptr<CModuleFile> CModuleFile::Load(const std::filesystem::path& file,
                                               std::string* error) {
  // RTLD_LOCAL: the module's symbols don't resolve anyone else's.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may give null when no error is recorded, hence the fallback text.
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "unknown error";
    return nullptr;
  }
  return std::unique_ptr<CModuleFile>(new CModuleFile(handle));
}

CModuleFile::~CModuleFile() {
  dlclose(m_handle);
}

void* CModuleFile::Export(const char* name) const {
  return dlsym(m_handle, name);
}

std::string ModuleFileName(const std::string& stem) {
  return stem + ".so";
}

}  // namespace NQuarvo
