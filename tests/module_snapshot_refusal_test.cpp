// Black-box tests of the snapshot file as hostile input, through the built
// module file: a snapshot path that holds something other than a file only
// this user could have written is neither restored nor written over (a
// file of the user's own that others may write is replaced by a private
// one), the module loads all the same and starts empty, and each refusal is
// told once, with its reason. A file of records no writer of the module
// makes restores only what its budget holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After <windows.h>.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "module/quarvo_statistics.h"
#include "testing/module_folder.h"
#include "testing/module_run.h"
#include "testing/problem_capture.h"
#include "testing/snapshot_file_maker.h"

namespace NQuarvo::NTesting {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<char> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line;
  }
  return text;
}

// What a case leaves at the snapshot's path, and what the run must make of
// it.
struct SHostileCase {
  const char* name;
  // Changes what the first run wrote at the path (in its own folder).
  std::function<void(const fs::path& snapshot)> prepare;
  // Empty: the file is trusted, restored, and nothing is told. Otherwise a
  // part of the one line the run tells.
  std::string told;
  // Checks the path once the run has ended (and Unloaded has written, or
  // not): written holds the first run's file.
  std::function<void(const fs::path& snapshot, const std::vector<char>& written)> afterwards;
};

#if defined(_WIN32)

// The Everyone SID, in storage of its own.
struct SEveryone {
  SEveryone() {
    DWORD size = sizeof(storage);
    CreateWellKnownSid(WinWorldSid, nullptr, storage, &size);
  }
  DWORD storage[SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1] = {};
};

// Adds an entry granting Everyone rights to path's access list.
void GrantEveryone(const fs::path& path, DWORD rights) {
  SEveryone everyone;
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &old, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone.storage);
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, &access, old, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.wstring().c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(acl);
  LocalFree(descriptor);
}

// Whether path's access list lets Everyone write it (a null one does).
bool EveryoneMayWrite(const fs::path& path) {
  SEveryone everyone;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no access list for " << path;
    return false;
  }
  bool may = acl == nullptr;
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(acl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      may = may || (EqualSid(&allowed->SidStart, everyone.storage) &&
                    (allowed->Mask & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0);
    }
  }
  LocalFree(descriptor);
  return may;
}

// Unloaded put a file of the user's alone in the place.
void ExpectPrivateFile(const fs::path& snapshot, const std::vector<char>&) {
  EXPECT_TRUE(fs::is_regular_file(snapshot));
  EXPECT_FALSE(EveryoneMayWrite(snapshot));
}

// Wine shows a file's owner and its owner's and others' mode bits as an
// access list (group bits, and links, are invisible to it), and makes
// access lists set through it into mode bits: these cases are the ones it
// can show.
std::vector<SHostileCase> HostileCases() {
  return {
      {"a folder",
       [](const fs::path& snapshot) {
         fs::remove(snapshot);
         fs::create_directory(snapshot);
       },
       "not restored: it is not a regular file (a folder)",
       [](const fs::path& snapshot, const std::vector<char>&) {
         EXPECT_TRUE(fs::is_directory(snapshot));
       }},
      {"Everyone may write it",
       [](const fs::path& snapshot) { GrantEveryone(snapshot, GENERIC_WRITE); },
       "not restored: other users may write it", ExpectPrivateFile},
      {"a null access list",
       [](const fs::path& snapshot) {
         EXPECT_EQ(
             SetNamedSecurityInfoW(const_cast<LPWSTR>(snapshot.wstring().c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
             static_cast<DWORD>(ERROR_SUCCESS));
       },
       "not restored: other users may write it", ExpectPrivateFile},
      {"a folder Everyone may change",
       [](const fs::path& snapshot) { GrantEveryone(snapshot.parent_path(), GENERIC_ALL); },
       "not restored: other users can change the folder it is in",
       [](const fs::path& snapshot, const std::vector<char>& written) {
         EXPECT_EQ(ReadBytes(snapshot), written);
       }},
  };
}

// Makes the folder of snapshot one that others may change.
void OpenFolderToOthers(const fs::path& snapshot) {
  GrantEveryone(snapshot.parent_path(), GENERIC_ALL);
}

#else

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

void ExpectPrivateFile(const fs::path& snapshot, const std::vector<char>&) {
  EXPECT_TRUE(S_ISREG(ModeOf(snapshot)));
  EXPECT_EQ(ModeOf(snapshot) & 07777, 0600u);
}

void ExpectUnchangedFile(const fs::path& snapshot, const std::vector<char>& written) {
  EXPECT_TRUE(S_ISREG(ModeOf(snapshot)));
  EXPECT_EQ(ReadBytes(snapshot), written);
}

void ChangeMode(const fs::path& path, mode_t mode) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFifo(const fs::path& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

std::vector<SHostileCase> HostileCases() {
  return {
      {"mode 0644", [](const fs::path& snapshot) { ChangeMode(snapshot, 0644); }, "",
       ExpectPrivateFile},
      {"mode 0666", [](const fs::path& snapshot) { ChangeMode(snapshot, 0666); },
       "not restored: other users may write it (mode 0666); the next snapshot replaces it",
       ExpectPrivateFile},
      {"mode 0620", [](const fs::path& snapshot) { ChangeMode(snapshot, 0620); },
       "not restored: other users may write it (mode 0620)", ExpectPrivateFile},
      {"a FIFO",
       [](const fs::path& snapshot) {
         fs::remove(snapshot);
         MakeFifo(snapshot);
       },
       "not restored: it is not a regular file (a FIFO); no snapshot is written there either",
       [](const fs::path& snapshot, const std::vector<char>&) {
         EXPECT_TRUE(S_ISFIFO(ModeOf(snapshot)));
       }},
      {"a link to a FIFO",
       [](const fs::path& snapshot) {
         fs::remove(snapshot);
         MakeFifo(snapshot.parent_path() / "elsewhere");
         fs::create_symlink("elsewhere", snapshot);
       },
       "not restored: it is a link",
       [](const fs::path& snapshot, const std::vector<char>&) {
         EXPECT_TRUE(S_ISLNK(ModeOf(snapshot)));
         EXPECT_TRUE(S_ISFIFO(ModeOf(snapshot.parent_path() / "elsewhere")));
       }},
      {"a folder",
       [](const fs::path& snapshot) {
         fs::remove(snapshot);
         fs::create_directory(snapshot);
       },
       "not restored: it is not a regular file (a folder)",
       [](const fs::path& snapshot, const std::vector<char>&) {
         EXPECT_TRUE(S_ISDIR(ModeOf(snapshot)));
       }},
      {"a link to a whole snapshot",
       [](const fs::path& snapshot) {
         fs::rename(snapshot, snapshot.parent_path() / "elsewhere");
         fs::create_symlink("elsewhere", snapshot);
       },
       "not restored: it is a link, and a link at the snapshot's own name is never followed",
       [](const fs::path& snapshot, const std::vector<char>& written) {
         EXPECT_TRUE(S_ISLNK(ModeOf(snapshot)));
         ExpectUnchangedFile(snapshot.parent_path() / "elsewhere", written);
       }},
      {"a folder others may write",
       [](const fs::path& snapshot) { ChangeMode(snapshot.parent_path(), 0777); },
       "not restored: other users can change the folder it is in (folder ", ExpectUnchangedFile},
      {"a sticky folder others may write",
       [](const fs::path& snapshot) { ChangeMode(snapshot.parent_path(), 01777); },
       "not restored: other users can change the folder it is in (folder ", ExpectUnchangedFile},
      {"a folder its group may write",
       [](const fs::path& snapshot) { ChangeMode(snapshot.parent_path(), 0770); }, "(folder ",
       ExpectUnchangedFile},
  };
}

void OpenFolderToOthers(const fs::path& snapshot) {
  ChangeMode(snapshot.parent_path(), 0777);
}

#endif

// Ends a wait on a FIFO that Loaded should never have begun: if Loaded has
// not returned after a while, opens each FIFO it may be waiting on for
// writing, which lets the waiting open go on. Released() says whether it
// had to.
class CFifoWatchdog {
 public:
  explicit CFifoWatchdog(std::vector<fs::path> fifos)
      : m_fifos(std::move(fifos)), m_thread([this] { Watch(); }) {}
  ~CFifoWatchdog() {
    Loaded();
    m_thread.join();
  }
  CFifoWatchdog(const CFifoWatchdog&) = delete;
  CFifoWatchdog& operator=(const CFifoWatchdog&) = delete;

  void Loaded() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_loaded = true;
    }
    m_changed.notify_all();
  }
  bool Released() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_released;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_changed.wait_for(hold, std::chrono::seconds(20), [this] { return m_loaded; })) {
      return;
    }
    m_released = true;
#if !defined(_WIN32)
    for (const fs::path& fifo : m_fifos) {
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        close(writer);
      }
    }
#endif
  }

  std::vector<fs::path> m_fifos;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_loaded = false;
  bool m_released = false;
  std::thread m_thread;
};

// A module folder whose settings name a snapshot in a folder of its own,
// and a first run that stored SampleImages and wrote the snapshot there.
class CWrittenSnapshot {
 public:
  explicit CWrittenSnapshot(const std::string& settings = "")
      : m_folder(QUARVO_MODULE_FILE,
                 SettingsText("<SnapshotFile>state/cache.snapshot</SnapshotFile>" + settings)) {
    fs::create_directories(m_folder.Path() / "state");
    CModuleRun first(m_folder);
    EXPECT_TRUE(first.IsLoaded());
    StoreAll(first, SampleImages());
    EXPECT_TRUE(first.Stop());
    m_written = ReadBytes(Snapshot());
    EXPECT_FALSE(m_written.empty());
  }

  const CModuleFolder& Folder() const { return m_folder; }
  fs::path Snapshot() const { return m_folder.Path() / "state" / "cache.snapshot"; }
  const std::vector<char>& Written() const { return m_written; }

 private:
  CModuleFolder m_folder;
  std::vector<char> m_written;
};

// The second run of a case: it loads, restores what a trusted file holds
// or nothing, and tells at most the one line the case expects, which the
// write at Unloaded doesn't repeat.
void RunHostileCase(const SHostileCase& tested) {
  SCOPED_TRACE(tested.name);
  CWrittenSnapshot snapshot;
  tested.prepare(snapshot.Snapshot());
  CProblemCapture problems;
  {
    CFifoWatchdog watchdog({snapshot.Snapshot(), snapshot.Snapshot().parent_path() / "elsewhere"});
    CModuleRun second(snapshot.Folder());
    watchdog.Loaded();
    EXPECT_FALSE(watchdog.Released()) << "Loaded waited on a FIFO";
    ASSERT_TRUE(second.IsLoaded());
    const QuarvoCacheStatistics figures = second.Statistics();
    EXPECT_EQ(figures.restoredEntries, tested.told.empty() ? 3u : 0u);
    EXPECT_EQ(figures.entries, figures.restoredEntries);
    EXPECT_TRUE(second.Stop());
  }
  const std::vector<std::string> lines = problems.Lines();
  if (tested.told.empty()) {
    EXPECT_TRUE(lines.empty()) << Joined(lines);
  } else {
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_NE(lines[0].find(tested.told), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(snapshot.Snapshot().filename().string()), std::string::npos)
        << lines[0];
  }
  tested.afterwards(snapshot.Snapshot(), snapshot.Written());
}

TEST(ModuleSnapshotRefusalTest, AnUntrustedPathIsNeitherRestoredNorWrittenOverAndToldOnce) {
  for (const SHostileCase& tested : HostileCases()) {
    RunHostileCase(tested);
  }
}

#if !defined(_WIN32)
TEST(ModuleSnapshotRefusalTest, AnotherUsersFileIsNeitherRestoredNorWrittenOver) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving the snapshot to another user (nobody) takes root";
  }
  RunHostileCase(
      {"owned by nobody",
       [](const fs::path& snapshot) { ASSERT_EQ(chown(snapshot.c_str(), 65534, 65534), 0); },
       "not restored: it belongs to another user (owner uid 65534",
       [](const fs::path& snapshot, const std::vector<char>& written) {
         struct stat status {};
         ASSERT_EQ(stat(snapshot.c_str(), &status), 0);
         EXPECT_EQ(status.st_uid, 65534u);
         EXPECT_EQ(ReadBytes(snapshot), written);
       }});
}
#endif

// A background writer that a folder stops at every interval says so once.
TEST(ModuleSnapshotRefusalTest, AWriterStoppedAtEveryIntervalTellsItOnce) {
  CWrittenSnapshot snapshot("<SnapshotInterval>1</SnapshotInterval>");
  OpenFolderToOthers(snapshot.Snapshot());
  CProblemCapture problems;
  CModuleRun run(snapshot.Folder());
  ASSERT_TRUE(run.IsLoaded());
  StoreAll(run, SampleImages());
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (run.Statistics().snapshotsFailed < 2 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(run.Statistics().snapshotsFailed, 2u);
  EXPECT_EQ(run.Statistics().snapshotsWritten, 0u);
  EXPECT_TRUE(run.Stop());
  const std::vector<std::string> lines = problems.Lines();
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_NE(lines[0].find("other users can change the folder it is in"), std::string::npos)
      << lines[0];
  EXPECT_EQ(ReadBytes(snapshot.Snapshot()), snapshot.Written());
}

// A million records of one byte or none, every checksum valid, against a
// budget of 1,000,000 bytes. The records without an image are left out
// (and told of once); of the rest, only what the budget holds comes back,
// each entry weighed with its key and its record, not by its one byte.
TEST(ModuleSnapshotRefusalTest, AMillionTinyRecordsRestoreWithinTheBudget) {
  constexpr int kRecords = 1000000;
  constexpr std::uint64_t kBudget = 1000000;
  CModuleFolder folder(QUARVO_MODULE_FILE,
                       SettingsText("<MemoryMax>1</MemoryMax><MemoryFull>EvictLeastRecent"
                                    "</MemoryFull><SnapshotFile>cache.snapshot</SnapshotFile>"));
  std::u16string key = u"tiny/0000000";
  {
    CSnapshotFileMaker maker(folder.Path() / "cache.snapshot", 1);
    for (int i = 0; i < kRecords; ++i) {
      for (int digit = 0, rest = i; digit < 7; ++digit, rest /= 10) {
        key[key.size() - 1 - static_cast<std::size_t>(digit)] =
            static_cast<char16_t>(u'0' + rest % 10);
      }
      maker.Add(key, i % 2 == 0 ? "" : "x", {});
    }
    ASSERT_TRUE(maker.Finish());
  }
  CProblemCapture problems;
  CModuleRun run(folder);
  ASSERT_TRUE(run.IsLoaded());
  const QuarvoCacheStatistics figures = run.Statistics();
  // Each entry holds at least its key, its byte, and its fields, which
  // take 64 bytes in the file.
  const std::uint64_t leastPerEntry = key.size() * 2 + 1 + 64;
  EXPECT_GT(figures.restoredEntries, 0u);
  EXPECT_LT(figures.restoredEntries * leastPerEntry, kBudget);
  // But not much more: the budget is not left nearly empty.
  EXPECT_GT(figures.restoredEntries * 512, kBudget);
  EXPECT_EQ(figures.restoredBytes, figures.restoredEntries);
  EXPECT_EQ(figures.entries, figures.restoredEntries);
  EXPECT_TRUE(run.Stop());
  const std::vector<std::string> lines = problems.Lines();
  ASSERT_EQ(lines.size(), 1u) << Joined(lines);
  EXPECT_NE(lines[0].find(": 500000 records left out that the module never writes"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace NQuarvo::NTesting
