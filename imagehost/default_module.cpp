// QUARVO_DEFAULT_MODULE is fixed per program when it is built: an absolute
// path (the build tree's module) or a path relative to the program's own
// folder (the installed program: it finds the module it was installed with,
// whatever the installation prefix).
#include <filesystem>
#include <system_error>

#include "imagehost/options.h"

namespace NImageHost {

std::string DefaultModulePath() {
  namespace fs = std::filesystem;
  const fs::path module = QUARVO_DEFAULT_MODULE;
  if (module.is_absolute()) {
    return module.string();
  }
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return module.string();
  }
  return (program.parent_path() / module).lexically_normal().string();
}

}  // namespace NImageHost
