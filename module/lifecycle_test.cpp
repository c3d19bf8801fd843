/*
 * Tests for the module's start-up, shut-down and path helpers. SettingsPathIn and SnapshotPathIn
 * are checked against paths built with NPlatform::CombinePath, so the expected values follow
 * whatever separator this system joins with. LifecycleTest records a module folder that does not
 * exist, so Loaded finds no settings file and runs on the built-in defaults. The tests then call
 * Loaded and Unloaded in pairs, and in a doubled start-up, checking the settings, the store's
 * contents and that the threads are stopped.
 */
#include "module/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::Key;

std::basic_string<WCHAR> Text(const std::string& ascii) {
  return Key(ascii);
}

// The folder separator the joined path gets on this system.
std::basic_string<WCHAR> Joined(const std::string& folder) {
  // Joining onto a one-character name and cutting that character off leaves the folder plus the
  // separator, so no separator is written into the expected path.
  const std::basic_string<WCHAR> joined = NPlatform::CombinePath(Text(folder), Text("x"));
  return joined.substr(0, joined.size() - 1) + Text("Quarvo.setting");
}

TEST(SettingsPathTest, OnlyTheVerbatimPrefixIsDropped) {
  struct SCase {
    std::string folder;
    std::size_t dropped;
  };
  // dropped is how many leading characters SettingsPathIn removes from the joined path: 4 only
  // when the exact four characters of the verbatim prefix lead.
  const SCase cases[] = {
      {"\\\\?\\C:\\srv\\modules", 4},  // \\?\C:\srv\modules
      {"C:\\srv\\modules", 0},
      {"\\\\.\\C:\\srv", 0},          // \\.\ is another prefix
      {"\\\\server\\share\\mod", 0},  // UNC
      {"\\\\?C:\\srv", 0},            // three of the four characters
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.folder);
    const std::basic_string<WCHAR> expected = Joined(tested.folder).substr(tested.dropped);
    EXPECT_EQ(SettingsPathIn(Text(tested.folder)), expected);
  }
}

TEST(SettingsPathTest, LongFoldersAreNeverCutOff) {
  const std::string folder = "C:\\" + std::string(400, 'd');
  const std::basic_string<WCHAR> path = SettingsPathIn(Text(folder));
  EXPECT_EQ(path.substr(0, folder.size()), Text(folder));
  EXPECT_EQ(path.substr(path.size() - 14), Text("Quarvo.setting"));
  // The folder's 403 characters, one separator and the 14 of Quarvo.setting make 418.
  EXPECT_EQ(path.size(), folder.size() + 15);
}

TEST(SnapshotPathTest, ARelativePathIsTakenFromTheModulesFolder) {
  const std::basic_string<WCHAR> folder = Text("/srv/modules");
  struct SCase {
    std::string file;
    bool joined;
  };
  const SCase cases[] = {
    {"", false},
    {"cache.snapshot", true},
    {"state/cache.snapshot", true},
    {"../state/cache.snapshot", true},
#if defined(_WIN32)
    {"C:\\state\\cache.snapshot", false},
    {"\\\\server\\share\\cache.snapshot", false},
    {"\\state\\cache.snapshot", false},
#else
    {"/var/lib/quarvo/cache.snapshot", false},
#endif
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.file);
    const std::basic_string<WCHAR> file = Text(tested.file);
    EXPECT_EQ(SnapshotPathIn(folder, file),
              tested.joined ? NPlatform::CombinePath(folder, file) : file);
  }
}

class LifecycleTest : public ::testing::Test {
 protected:
  // With no settings file there, Loaded keeps the defaults and still returns true.
  void SetUp() override { RecordModuleDirectory(Text("no-such-folder-for-quarvo-tests")); }

  static void StoreBytes(const std::string& key, DWORD size) {
    const std::string bytes(size, 'b');
    CacheEntryPtr entry =
        MakeCacheEntry(Key(key), reinterpret_cast<const BYTE*>(bytes.data()), size, FILETIME{});
    ASSERT_EQ(g_cache.Insert(entry.get()), INSERT_ADDED);
    // Insert added the entry, so the store holds it now; the pointer lets go of it instead of
    // freeing it.
    entry.release();
  }
};

TEST_F(LifecycleTest, UnloadedKeepsEntriesAndALaterLoadedStartsEmpty) {
  // Set away from the default so that the check below shows Loaded put the default back.
  g_settings.memoryMax = 1;
  ASSERT_TRUE(Loaded());
  EXPECT_EQ(g_settings.memoryMax, kDefaultSettings.memoryMax);
  EXPECT_EQ(g_settings.releaseTime, 0u);
  StoreBytes("a", 10);
  StoreBytes("b", 20);
  std::vector<const CCacheEntry*> kept;
  g_cache.ForEach([&](const CacheKey&, const CCacheEntry& entry) { kept.push_back(&entry); });
  ASSERT_TRUE(Unloaded());

  // The lock is gone, so the store can't be walked; the entries themselves
  // must still be there (AddressSanitizer reports a read of a freed one).
  std::uint64_t stored = 0;
  for (const CCacheEntry* entry : kept) {
    stored += entry->size;
  }
  // The 10 and 20 bytes of the two entries stored above.
  EXPECT_EQ(stored, 30u);

  ASSERT_TRUE(Loaded());
  // The second Loaded empties the store through g_cache.Init, so nothing from the first run is
  // counted.
  EXPECT_EQ(g_cache.BytesInUse(), 0u);
  stored = 0;
  g_cache.ForEach([&](const CacheKey&, const CCacheEntry& entry) { stored += entry.size; });
  EXPECT_EQ(stored, 0u);
  ASSERT_TRUE(Unloaded());
}

// A settings file with a long period keeps the first release thread waiting;
// the second Loaded must stop it, or the test hangs at its end.
TEST_F(LifecycleTest, SecondLoadedWithoutUnloadedStopsTheFirstThread) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() /
      ("quarvo-lifecycle-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  std::ofstream(folder / "Quarvo.setting")
      << "<s><MemoryReleaseTime BaseTime=\"Creation\">100000</MemoryReleaseTime></s>";
  const std::u16string units = folder.u16string();
  // Each UTF-16 unit is copied as one WCHAR.
  RecordModuleDirectory(std::basic_string<WCHAR>(units.begin(), units.end()));

  ASSERT_TRUE(Loaded());
  EXPECT_EQ(g_settings.releaseTime, 100000u);
  ASSERT_TRUE(Loaded());
  ASSERT_TRUE(Unloaded());
  std::error_code ignored;
  // The error_code overload means a failed clean-up neither throws nor fails the test.
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace NQuarvo
