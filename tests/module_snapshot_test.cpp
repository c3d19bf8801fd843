// Black-box tests of the snapshot through the built module file: what one
// run stores, the next run (a new load of the file, as after a restart)
// answers byte for byte; the statistics say so; a file that can't be
// written costs nothing; the background writer leaves a whole file however
// the process ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "module/quarvo_statistics.h"
#include "testing/fake_freeimage.h"
#include "testing/module_folder.h"
#include "testing/module_run.h"

namespace NQuarvo::NTesting {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(ModuleSnapshotTest, TheNextRunAnswersWhatThisOneStoredByteForByte) {
  struct SCase {
    const char* name;
    std::string snapshotFile;  // in the settings; {folder} for the folder's path
    std::string written;       // where it lands, relative to the folder
  };
  const SCase cases[] = {
      {"relative path", "cache.snapshot", "cache.snapshot"},
      {"relative path in a subfolder", "state/cache.snapshot", "state/cache.snapshot"},
      {"absolute path, white space around it", "\n  {folder}/abs.snapshot\t", "abs.snapshot"},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    std::string file = tested.snapshotFile;
    CModuleFolder folder(QUARVO_MODULE_FILE,
                         SettingsText("<MemoryFull>EvictLeastValuable</MemoryFull>"));
    const auto at = file.find("{folder}");
    if (at != std::string::npos) {
      file.replace(at, 8, folder.Path().generic_string());
    }
    fs::create_directories(folder.Path() / "state");
    std::ofstream(folder.Path() / "Quarvo.setting", std::ios::binary) << SettingsText(
        "<MemoryFull>EvictLeastValuable</MemoryFull><SnapshotFile>" + file + "</SnapshotFile>");
    const std::vector<SImage> images = SampleImages();
    {
      CModuleRun first(folder);
      ASSERT_TRUE(first.IsLoaded());
      StoreAll(first, images);
      EXPECT_TRUE(first.Stop());
    }
    ASSERT_TRUE(fs::exists(folder.Path() / tested.written));
    CModuleRun second(folder);
    ASSERT_TRUE(second.IsLoaded());
    const QuarvoCacheStatistics restored = second.Statistics();
    EXPECT_EQ(restored.restoredEntries, 3u);
    EXPECT_EQ(restored.restoredBytes, 26333u);
    EXPECT_EQ(restored.entries, 3u);
    EXPECT_EQ(restored.insertsAdded, 0u);
    EXPECT_EQ(restored.hits, 0u);
    for (const SImage& image : images) {
      // The host offers other bytes: only an answer from the cache brings
      // the stored ones back.
      const auto [body, fromCache] = second.Get(image.key, image.time, FakePng(10));
      EXPECT_TRUE(fromCache) << image.key;
      EXPECT_EQ(body, image.bytes) << image.key;
    }
    // A newer source is another image.
    EXPECT_FALSE(second.Get("img/a.png?w=100", 70, FakePng(10)).second);
    EXPECT_TRUE(second.Stop());
  }
}

// The third version's fields: only as much as the caller's structure holds.
TEST(ModuleSnapshotTest, StatisticsGiveTheRestoredFiguresToHostsThatHaveRoom) {
  CModuleFolder folder(QUARVO_MODULE_FILE,
                       SettingsText("<SnapshotFile>cache.snapshot</SnapshotFile>"));
  {
    CModuleRun first(folder);
    StoreAll(first, SampleImages());
  }
  CModuleRun second(folder);
  ASSERT_TRUE(second.IsLoaded());
  constexpr std::uint64_t kUntouched = 0xABABABABABABABABull;
  struct SCase {
    std::uint32_t size;
    std::uint64_t restoredEntries;
    std::uint64_t restoredBytes;
    std::uint64_t snapshotsWritten;
  };
  const SCase cases[] = {
      {QUARVO_CACHE_STATISTICS_SIZE_V2, kUntouched, kUntouched, kUntouched},
      {QUARVO_CACHE_STATISTICS_SIZE_V2 + 8, 3, kUntouched, kUntouched},
      {QUARVO_CACHE_STATISTICS_SIZE_V3, 3, 26333, 0},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.size);
    const QuarvoCacheStatistics figures = second.Statistics(tested.size);
    EXPECT_EQ(figures.entries, 3u);
    EXPECT_EQ(figures.restoredEntries, tested.restoredEntries);
    EXPECT_EQ(figures.restoredBytes, tested.restoredBytes);
    EXPECT_EQ(figures.snapshotsWritten, tested.snapshotsWritten);
    EXPECT_EQ(figures.snapshotsFailed, tested.snapshotsWritten);
  }
}

TEST(ModuleSnapshotTest, WithoutASnapshotFileNothingIsWrittenOrRead) {
  for (const char* settings : {"", "<SnapshotFile/>",
                               "<SnapshotFile> </SnapshotFile>"
                               "<SnapshotInterval>1</SnapshotInterval>"}) {
    SCOPED_TRACE(settings);
    CModuleFolder folder(QUARVO_MODULE_FILE, SettingsText(settings));
    {
      CModuleRun run(folder);
      ASSERT_TRUE(run.IsLoaded());
      StoreAll(run, SampleImages());
      EXPECT_TRUE(run.Stop());
    }
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder.Path())) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {ModuleFileName("Quarvo"), "Quarvo.setting"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

TEST(ModuleSnapshotTest, AFileThatCantBeWrittenCostsNothingAndIsCounted) {
  CModuleFolder folder(QUARVO_MODULE_FILE,
                       SettingsText("<SnapshotFile>no-such-folder/cache.snapshot</SnapshotFile>"
                                    "<SnapshotInterval>1</SnapshotInterval>"));
  CModuleRun run(folder);
  ASSERT_TRUE(run.IsLoaded());
  StoreAll(run, SampleImages());
  const auto giveUp = Clock::now() + std::chrono::seconds(20);
  while (run.Statistics().snapshotsFailed == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const QuarvoCacheStatistics figures = run.Statistics();
  EXPECT_GE(figures.snapshotsFailed, 1u);
  EXPECT_EQ(figures.snapshotsWritten, 0u);
  EXPECT_TRUE(run.Get("img/c.png", 9, FakePng(10)).second);
  EXPECT_TRUE(run.Stop());
}

TEST(ModuleSnapshotTest, ANegativeIntervalRefusesTheStartAndWritesNothing) {
  CModuleFolder folder(
      QUARVO_MODULE_FILE,
      SettingsText(
          "<SnapshotFile>cache.snapshot</SnapshotFile><SnapshotInterval>-5</SnapshotInterval>"));
  {
    CModuleRun run(folder);
    EXPECT_FALSE(run.IsLoaded());
    EXPECT_TRUE(run.Stop());
  }
  EXPECT_FALSE(fs::exists(folder.Path() / "cache.snapshot"));
}

constexpr char kChildFolder[] = "QUARVO_SNAPSHOT_CHILD_FOLDER";

// This test program run again as a child process that runs the module from
// the folder named in kChildFolder, stores SampleImages and keeps storing
// until it is killed.
class CChildProcess {
 public:
  explicit CChildProcess(const fs::path& folder) {
#if defined(_WIN32)
    SetEnvironmentVariableA(kChildFolder, folder.string().c_str());
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring command = L"\"" + self + L"\" --gtest_filter=ModuleSnapshotChild.*";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    m_started = CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &m_process) != FALSE;
    SetEnvironmentVariableA(kChildFolder, nullptr);
#else
    setenv(kChildFolder, folder.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ModuleSnapshotChild.*";
    char* arguments[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    m_started = posix_spawn(&m_pid, self.c_str(), nullptr, nullptr, arguments, environ) == 0;
    unsetenv(kChildFolder);
#endif
  }
  ~CChildProcess() {
    Kill();
  }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  bool IsStarted() const {
    return m_started;
  }

  // Ends it at once, as kill -9 does: no Unloaded, no unwinding.
  void Kill() {
    if (!m_started) {
      return;
    }
    m_started = false;
#if defined(_WIN32)
    TerminateProcess(m_process.hProcess, 9);
    WaitForSingleObject(m_process.hProcess, INFINITE);
    CloseHandle(m_process.hThread);
    CloseHandle(m_process.hProcess);
#else
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
#endif
  }

 private:
  bool m_started = false;
#if defined(_WIN32)
  PROCESS_INFORMATION m_process{};
#else
  pid_t m_pid = 0;
#endif
};

// The child's part of the next test; skipped when run on its own.
TEST(ModuleSnapshotChild, StoresUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) {
    GTEST_SKIP() << "the killed process of TheBackgroundSnapshotSurvivesAKilledProcess";
  }
  CModuleRun run(folder);
  StoreAll(run, SampleImages());
  for (unsigned i = 0;; ++i) {
    run.Get("busy/" + std::to_string(i % 50), 1, FakePng(100000));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A snapshot every second while the module runs in another process, which
// is then killed outright, as kill -9 or a crash ends it, possibly in the
// middle of a write. The next run finds a whole file with everything stored
// before it.
TEST(ModuleSnapshotTest, TheBackgroundSnapshotSurvivesAKilledProcess) {
  CModuleFolder folder(
      QUARVO_MODULE_FILE,
      SettingsText(
          "<SnapshotFile>cache.snapshot</SnapshotFile><SnapshotInterval>1</SnapshotInterval>"));
  const fs::path snapshot = folder.Path() / "cache.snapshot";
  {
    CChildProcess child(folder.Path());
    ASSERT_TRUE(child.IsStarted());
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(snapshot) && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Past the first file, into later writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    child.Kill();
  }
  ASSERT_TRUE(fs::exists(snapshot));

  CModuleRun next(folder.Path());
  ASSERT_TRUE(next.IsLoaded());
  EXPECT_GE(next.Statistics().restoredEntries, 3u);
  for (const SImage& image : SampleImages()) {
    const auto [body, fromCache] = next.Get(image.key, image.time, FakePng(10));
    EXPECT_TRUE(fromCache) << image.key;
    EXPECT_EQ(body, image.bytes) << image.key;
  }
  EXPECT_TRUE(next.Stop());
}

}  // namespace
}  // namespace NQuarvo::NTesting
