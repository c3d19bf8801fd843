// CModuleFolder: a fresh folder of its own under the temporary directory
// holding a copy of a built module file (named for a stem on this system)
// and, if given, a settings file beside it, as an installation holds them;
// what a black-box test or the replay loads the module from. The folder and
// everything in it are removed on destruction, so whatever loaded the module
// from it must have released it by then. Not thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace NQuarvo::NTesting {

class CModuleFolder {
 public:
  // Makes the folder, copies moduleFile into it and writes settings (if any)
  // as settingsName. Throws nothing: see Failure().
  CModuleFolder(const std::filesystem::path& moduleFile, const std::optional<std::string>& settings,
                const std::string& stem = "Quarvo",
                const std::string& settingsName = "Quarvo.setting");
  ~CModuleFolder();
  CModuleFolder(const CModuleFolder&) = delete;
  CModuleFolder& operator=(const CModuleFolder&) = delete;

  // Empty if the folder, the copy and the settings file were all made;
  // otherwise what failed, and why. What was made is removed all the same.
  const std::string& Failure() const { return m_failure; }

  const std::filesystem::path& Path() const { return m_folder; }
  // The module file's copy.
  const std::filesystem::path& ModulePath() const { return m_module; }

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_module;
  std::string m_failure;
};

// A settings file's text whose root element holds children.
std::string SettingsText(const std::string& children);

}  // namespace NQuarvo::NTesting
