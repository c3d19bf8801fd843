// Black-box tests of GetCacheSettings: the module file is copied into a
// fresh folder with a settings file (or none), loaded by path as a host
// loads it, and asked after Loaded which settings are in force. The files
// the release packages ship are among the cases, so that both builds' XML
// readers are seen to accept them with the values their comments promise.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "host/module_file.h"
#include "module/quarvo_settings.h"
#include "platform/types.h"
#include "testing/module_folder.h"

namespace NQuarvo::NTesting {
namespace {

using LifecycleFn = bool (*)();

std::string FileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The built module in a folder of its own, beside settings (if any).
class CModuleInFolder {
 public:
  explicit CModuleInFolder(const std::optional<std::string>& settings)
      : m_folder(QUARVO_MODULE_FILE, settings) {
    EXPECT_EQ(m_folder.Failure(), "");
    std::string error;
    m_library = CModuleFile::Load(m_folder.ModulePath(), &error);
    EXPECT_NE(m_library, nullptr) << error;
  }

  bool IsLoaded() const { return m_library != nullptr; }
  bool Loaded() const { return m_library->Function<LifecycleFn>("Loaded")(); }
  bool Unloaded() const { return m_library->Function<LifecycleFn>("Unloaded")(); }
  QuarvoGetCacheSettingsFn GetCacheSettings() const {
    return m_library->Function<QuarvoGetCacheSettingsFn>("GetCacheSettings");
  }

 private:
  // Released before the folder goes.
  CModuleFolder m_folder;
  std::unique_ptr<CModuleFile> m_library;
};

TEST(ModuleSettingsTest, GivesTheSettingsInForceAfterLoaded) {
  struct SCase {
    const char* name;
    std::optional<std::string> file;
    bool loaded;
    std::uint64_t memoryMax;
    std::uint32_t releaseTime;
    std::int32_t baseTime;
    std::int32_t memoryFull;
  };
  const SCase cases[] = {
      {"no file: the built-in defaults", std::nullopt, true, 32000000, 0,
       QUARVO_BASE_TIME_LAST_ACCESS, QUARVO_MEMORY_FULL_REFUSE},
      {"every value stated",
       SettingsText("<MemoryMax>100</MemoryMax>"
                    "<MemoryReleaseTime BaseTime=\"Creation\">90</MemoryReleaseTime>"
                    "<MemoryFull>EvictLeastRecent</MemoryFull>"),
       true, 100000000, 90, QUARVO_BASE_TIME_CREATION, QUARVO_MEMORY_FULL_EVICT_LEAST_RECENT},
      {"MemoryFull alone", SettingsText("<MemoryFull> EvictLeastValuable </MemoryFull>"), true,
       32000000, 0, QUARVO_BASE_TIME_LAST_ACCESS, QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE},
      // Loaded refuses the file; what it read before the refused word stays.
      {"refused MemoryFull word",
       SettingsText("<MemoryMax>8</MemoryMax>"
                    "<MemoryReleaseTime BaseTime=\"Creation\">60</MemoryReleaseTime>"
                    "<MemoryFull>Evict</MemoryFull>"),
       false, 8000000, 60, QUARVO_BASE_TIME_CREATION, QUARVO_MEMORY_FULL_REFUSE},
      {"the Debian package's file", FileText(QUARVO_SHIPPED_SETTINGS), true, 1024000000, 0,
       QUARVO_BASE_TIME_LAST_ACCESS, QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE},
      {"the Windows zip's file", FileText(QUARVO_WINDOWS_SETTINGS), true, 1024000000, 0,
       QUARVO_BASE_TIME_LAST_ACCESS, QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    CModuleInFolder module(tested.file);
    ASSERT_TRUE(module.IsLoaded());
    ASSERT_NE(module.GetCacheSettings(), nullptr);
    EXPECT_EQ(module.Loaded(), tested.loaded);
    QuarvoCacheSettings settings{};
    settings.size = sizeof(settings);
    ASSERT_EQ(module.GetCacheSettings()(&settings), S_OK);
    EXPECT_EQ(settings.memoryMax, tested.memoryMax);
    EXPECT_EQ(settings.releaseTime, tested.releaseTime);
    EXPECT_EQ(settings.baseTime, tested.baseTime);
    EXPECT_EQ(settings.memoryFull, tested.memoryFull);
    EXPECT_TRUE(module.Unloaded());
  }
}

TEST(ModuleSettingsTest, RefusesANullPointerOrASizeTooSmallAndLeavesMoreAlone) {
  CModuleInFolder module(SettingsText("<MemoryFull>EvictLeastValuable</MemoryFull>"));
  ASSERT_TRUE(module.IsLoaded());
  ASSERT_TRUE(module.Loaded());
  const QuarvoGetCacheSettingsFn get = module.GetCacheSettings();
  static_assert(QUARVO_CACHE_SETTINGS_SIZE_V1 == 32, "the first version's byte count");

  EXPECT_EQ(get(nullptr), E_INVALIDARG);
  for (const std::uint32_t size : {0u, 8u, QUARVO_CACHE_SETTINGS_SIZE_V1 - 1}) {
    SCOPED_TRACE(size);
    QuarvoCacheSettings settings;
    std::memset(&settings, 0xAB, sizeof(settings));
    settings.size = size;
    EXPECT_EQ(get(&settings), E_INVALIDARG);
    EXPECT_EQ(settings.memoryMax, 0xABABABABABABABABull);
  }

  // A host built against a later, larger structure: the module writes this
  // version's fields and nothing else, its size and reserved words included.
  struct SLater {
    QuarvoCacheSettings known;
    std::uint64_t added;
  };
  SLater later;
  std::memset(&later, 0xAB, sizeof(later));
  later.known.size = sizeof(later);
  ASSERT_EQ(get(&later.known), S_OK);
  EXPECT_EQ(later.known.size, sizeof(later));
  EXPECT_EQ(later.known.reserved, 0xABABABABu);
  EXPECT_EQ(later.known.memoryMax, 32000000u);
  EXPECT_EQ(later.known.memoryFull, QUARVO_MEMORY_FULL_EVICT_LEAST_VALUABLE);
  EXPECT_EQ(later.known.reserved2, 0xABABABABu);
  EXPECT_EQ(later.added, 0xABABABABABABABABull);
  EXPECT_TRUE(module.Unloaded());
}

}  // namespace
}  // namespace NQuarvo::NTesting
