/*
 * Loads the module with LoadLibraryW and looks up its exports with GetProcAddress; FreeLibrary
 * runs when the object is destroyed.
 */
#include <windows.h>

#include "testing/module_library.h"

namespace NQuarvo::NTesting {

std::unique_ptr<CModuleLibrary> CModuleLibrary::Load(const std::filesystem::path& file,
                                                     std::string* error) {
  // The path is passed in its wide form, as LoadLibraryW takes it.
  HMODULE handle = LoadLibraryW(file.wstring().c_str());
  if (handle == nullptr) {
    *error = "LoadLibraryW failed with error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<CModuleLibrary>(new CModuleLibrary(handle));
}

CModuleLibrary::~CModuleLibrary() {
  FreeLibrary(static_cast<HMODULE>(m_handle));
}

void* CModuleLibrary::Export(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

std::string ModuleFileName(const std::string& stem) {
  return stem + ".dll";
}

}  // namespace NQuarvo::NTesting
