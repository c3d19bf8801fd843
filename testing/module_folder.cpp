#include "testing/module_folder.h"

#include <chrono>
#include <fstream>
#include <random>
#include <system_error>

#include "host/module_file.h"

namespace NQuarvo::NTesting {

namespace fs = std::filesystem;

CModuleFolder::CModuleFolder(const fs::path& moduleFile, const std::optional<std::string>& settings,
                             const std::string& stem, const std::string& settingsName) {
  std::error_code failure;
  // Random and clock together, so that test processes running at once, and
  // a folder a killed run left behind, never share a name.
  std::random_device random;
  const fs::path temporary = fs::temp_directory_path(failure);
  if (failure) {
    m_failure = "cannot find the temporary folder: " + failure.message();
    return;
  }
  const fs::path folder =
      temporary / ("quarvo-module-" + std::to_string(random()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(folder, failure);
  if (failure) {
    m_failure = "cannot make a folder for the module: " + failure.message();
    return;
  }
  // Owned from here on, so that every failure below removes it.
  m_folder = folder;
  m_module = folder / ModuleFileName(stem);
  fs::copy_file(moduleFile, m_module, failure);
  if (failure) {
    m_failure = "cannot copy " + moduleFile.string() + ": " + failure.message();
    return;
  }
  if (settings) {
    std::ofstream file(folder / settingsName, std::ios::binary);
    file << *settings;
    if (!file.flush()) {
      m_failure = "cannot write the settings file in " + folder.string();
    }
  }
}

CModuleFolder::~CModuleFolder() {
  if (!m_folder.empty()) {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }
}

std::string SettingsText(const std::string& children) {
  return "<?xml version=\"1.0\"?>\n<Settings>" + children + "</Settings>\n";
}

}  // namespace NQuarvo::NTesting
