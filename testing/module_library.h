// A module file loaded by path, as a host loads it (LoadLibraryW or dlopen),
// and its exports looked up by name (GetProcAddress or dlsym).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace NQuarvo::NTesting {

class CModuleLibrary {
 public:
  // Null, with the system's reason in *error, if the file can't be loaded.
  static std::unique_ptr<CModuleLibrary> Load(const std::filesystem::path& file,
                                              std::string* error);
  ~CModuleLibrary();
  CModuleLibrary(const CModuleLibrary&) = delete;
  CModuleLibrary& operator=(const CModuleLibrary&) = delete;

  // The address of an export, or null.
  void* Export(const char* name) const;

  template <typename T>
  T* Variable(const char* name) const {
    return static_cast<T*>(Export(name));
  }

  template <typename Fn>
  Fn Function(const char* name) const {
    return reinterpret_cast<Fn>(Export(name));
  }

 private:
  explicit CModuleLibrary(void* handle) : m_handle(handle) {}
  void* m_handle;
};

// The module file's name on this system: Quarvo.dll or Quarvo.so.
std::string ModuleFileName(const std::string& stem);

}  // namespace NQuarvo::NTesting
