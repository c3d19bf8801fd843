// CModuleFile: a module file loaded by path, as a host loads it (LoadLibraryW
// or dlopen), and its exports looked up by name (GetProcAddress or dlsym).
// The file is closed on destruction. The one loader of every host of the
// module here: the reference image server, the black-box tests and the
// replay. Not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace NQuarvo {

class CModuleFile {
 public:
  // Null, with the system's reason in *error, if the file can't be loaded.
  static std::unique_ptr<CModuleFile> Load(const std::filesystem::path& file, std::string* error);
  ~CModuleFile();
  CModuleFile(const CModuleFile&) = delete;
  CModuleFile& operator=(const CModuleFile&) = delete;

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
  explicit CModuleFile(void* handle) : m_handle(handle) {}
  void* m_handle;
};

// The module file's name on this system: Quarvo.dll or Quarvo.so.
std::string ModuleFileName(const std::string& stem);

}  // namespace NQuarvo
