#include "imagehost/module_host/settings_report.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "imagehost/workers/unique_fd.h"

namespace NImageHost {

std::string MemoryFullWord(std::int32_t memoryFull) {
  switch (memoryFull) {
    case QUARVO_MEMORY_FULL_REFUSE:
      return "Refuse";
    case QUARVO_MEMORY_FULL_EVICT_LEAST_RECENT:
      return "EvictLeastRecent";
    case QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE:
      return "EvictLeastValuable";
    default:
      return "unknown (" + std::to_string(memoryFull) + ")";
  }
}

std::string SettingsSummary(const QuarvoCacheSettings& settings) {
  std::string text = "budget " + std::to_string(settings.memoryMax) + " bytes, MemoryFull " +
                     MemoryFullWord(settings.memoryFull);
  // The one word under which a full cache stops taking new images: an
  // administrator should not have to know that.
  if (settings.memoryFull == QUARVO_MEMORY_FULL_REFUSE) {
    text += " (once full, new images are not cached)";
  }
  return text;
}

std::string SettingsFileProblem(const std::string& path) {
  // Opened as the module opens it, so that a file this process may not
  // read, or a link to a file that is gone, counts as absent too.
  const CUniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) {
    const int error = errno;
    return error == ENOENT ? std::string("no file")
                           : std::string("cannot read it: ") + std::strerror(error);
  }
  return {};
}

}  // namespace NImageHost
