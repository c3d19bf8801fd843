/*
 * Loads the module with LoadLibraryW from the path's wide form, so non-ASCII paths are kept. It
 * finds exports with GetProcAddress and frees the module on destruction. A failed load reports
 * GetLastError's number, not its text.
 */
#include "host/module_file.h"

#include <windows.h>

namespace NQuarvo {

std::unique_ptr<CModuleFile> CModuleFile::Load(const std::filesystem::path& file,
                                               std::string* error) {
  HMODULE handle = LoadLibraryW(file.wstring().c_str());
  if (handle == nullptr) {
    *error = "LoadLibraryW failed with error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<CModuleFile>(new CModuleFile(handle));
}

CModuleFile::~CModuleFile() {
  FreeLibrary(static_cast<HMODULE>(m_handle));
}

void* CModuleFile::Export(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

std::string ModuleFileName(const std::string& stem) {
  return stem + ".dll";
}

}  // namespace NQuarvo
