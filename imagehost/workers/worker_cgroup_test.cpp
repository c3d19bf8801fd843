// Where the workers' cgroups go and what is written there, against a
// temporary folder laid out as the kernel lays a cgroup v2 folder out.
#include "imagehost/workers/worker_cgroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "imagehost/workers/worker_spawner.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

// What the kernel shows of a cgroup2 mount and of the cgroups of a process
// in it, on a machine of cgroup v2 alone and on a hybrid one.
constexpr char kUnifiedMounts[] =
    "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// Here memory is on a v1 mount and cgroup2 is at /sys/fs/cgroup/unified, so the v2 path must be
// joined to the unified mount and not to the memory one.
constexpr char kHybridMounts[] =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// An empty expected folder means none was found. The last check requires exactly one of folder and
// why to be set.
TEST(CgroupFolderTest, IsTheV2LineBeneathTheCgroup2Mount) {
  struct SCase {
    const char* name;
    const char* cgroup;
    const char* mounts;
    const char* folder;  // empty: none
  };
  // In the part-of-the-tree case, root "/ctr" and the escaped mount "/mnt/cg\040tree" give
  // "/mnt/cg tree/app". "/ctrl" is not beneath "/ctr", so that case finds nothing.
  const std::vector<SCase> cases = {
      {"a service on cgroup v2 alone", "0::/system.slice/imagehost.service\n", kUnifiedMounts,
       "/sys/fs/cgroup/system.slice/imagehost.service"},
      {"hybrid: the v2 line among v1 ones", "4:memory:/x\n1:name=systemd:/x\n0::/user.slice\n",
       kHybridMounts, "/sys/fs/cgroup/unified/user.slice"},
      {"the root cgroup", "0::/\n", kUnifiedMounts, "/sys/fs/cgroup"},
      {"v1 alone", "4:memory:/x\n1:name=systemd:/x\n",
       "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", ""},
      {"no cgroup2 mount", "0::/x\n", "22 1 0:21 / /sys rw - sysfs sysfs rw\n", ""},
      {"a mount of part of the tree", "0::/ctr/app\n",
       "50 1 0:40 /ctr /mnt/cg\\040tree rw - cgroup2 cgroup2 rw\n", "/mnt/cg tree/app"},
      {"a path outside the mounted part", "0::/other/app\n",
       "50 1 0:40 /ctr /mnt/cg rw - cgroup2 cgroup2 rw\n", ""},
      {"a name that only starts as the mounted part", "0::/ctrl/app\n",
       "50 1 0:40 /ctr /mnt/cg rw - cgroup2 cgroup2 rw\n", ""},
  };
  for (const SCase& each : cases) {
    SCOPED_TRACE(each.name);
    std::string why;
    const std::string folder = CgroupFolderOf(each.cgroup, each.mounts, &why);
    EXPECT_EQ(folder, each.folder);
    EXPECT_EQ(why.empty(), !folder.empty()) << why;
  }
}

// A file that can't be opened reads as "", since the failed stream yields no characters.
std::string Read(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Creates or truncates the file. Nothing is written for empty text, which leaves an empty file.
void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A cgroup v2 folder holding this process alone, with the controllers
// given.
class CWorkerCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep tests and parallel runs in folders of their own. remove_all
    // first clears whatever a crashed run left behind.
    m_folder = fs::temp_directory_path() /
               ("quarvo-cgroup-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    // cgroup.procs holds this process alone and subtree_control starts empty, as in a fresh
    // cgroup.
    Write(m_folder / "cgroup.procs", Self() + "\n");
    Write(m_folder / "cgroup.subtree_control", "");
  }
  void TearDown() override { fs::remove_all(m_folder); }

  static std::string Self() { return std::to_string(getpid()); }

  fs::path m_folder;
};

TEST_F(CWorkerCgroupTest, TakesAFolderWithTheMemoryControllerAndMovesTheServerIntoALeaf) {
  struct SCase {
    const char* controllers;
    const char* enabled;
  };
  // The first case offers pids, so both controllers are enabled; the second offers memory alone.
  for (const SCase& each : {SCase{"cpuset cpu io memory hugetlb pids rdma misc\n", "+memory +pids"},
                            SCase{"memory\n", "+memory"}}) {
    SCOPED_TRACE(each.controllers);
    // The leaf from the previous round is removed so that Take makes it again.
    fs::remove_all(m_folder / kServerGroup);
    Write(m_folder / "cgroup.controllers", each.controllers);
    std::string why;
    const std::unique_ptr<CWorkerCgroups> cgroups =
        CWorkerCgroups::Take(m_folder.string(), getpid(), &why);
    ASSERT_TRUE(cgroups) << why;
    EXPECT_EQ(cgroups->Folder(), m_folder.string());
    // WriteControl writes the pid with no newline, so the expected text has none either.
    EXPECT_EQ(Read(m_folder / kServerGroup / "cgroup.procs"), Self());
    EXPECT_EQ(Read(m_folder / "cgroup.subtree_control"), each.enabled);
  }
}

TEST_F(CWorkerCgroupTest, LeavesAFolderItCannotUseAsItWas) {
  struct SCase {
    const char* name;
    std::function<void(const fs::path&)> layOut;
    const char* why;  // a part of the reason given
  };
  // Every case fails a read-only check, so Take writes nothing.
  const std::vector<SCase> cases = {
      {"not a cgroup v2 folder", [](const fs::path&) {}, "not a cgroup v2 folder"},
      // What the unified hierarchy of a hybrid machine offers.
      {"no memory controller",
       [](const fs::path& folder) { Write(folder / "cgroup.controllers", "hugetlb\n"); },
       "memory controller is not available"},
      {"nothing delegated",
       [](const fs::path& folder) { Write(folder / "cgroup.controllers", ""); },
       "memory controller is not available"},
      {"shared with another process",
       [](const fs::path& folder) {
         Write(folder / "cgroup.controllers", "memory pids\n");
         // A second pid, 1, makes the folder shared.
         Write(folder / "cgroup.procs", Self() + "\n1\n");
       },
       "other processes"},
  };
  for (const SCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Resets between cases: no controllers, and this process alone in cgroup.procs.
    fs::remove(m_folder / "cgroup.controllers");
    Write(m_folder / "cgroup.procs", Self() + "\n");
    each.layOut(m_folder);
    std::string why;
    EXPECT_FALSE(CWorkerCgroups::Take(m_folder.string(), getpid(), &why));
    EXPECT_NE(why.find(each.why), std::string::npos) << why;
    // Neither a leaf nor enabled controllers may be left by a refused Take.
    EXPECT_FALSE(fs::exists(m_folder / kServerGroup));
    EXPECT_EQ(Read(m_folder / "cgroup.subtree_control"), "");
  }
}

TEST_F(CWorkerCgroupTest, MovesTheServerBackWhenTheControllerCannotBeEnabled) {
  Write(m_folder / "cgroup.controllers", "memory pids\n");
  // A write the kernel refuses (its folder still holds a process, say).
  fs::remove(m_folder / "cgroup.subtree_control");
  // A directory in place of subtree_control makes the open fail (EISDIR) after the server has
  // already moved into its leaf.
  fs::create_directory(m_folder / "cgroup.subtree_control");
  // Emptied first, so finding Self() here afterwards proves that Take wrote the server back.
  Write(m_folder / "cgroup.procs", "");
  std::string why;
  EXPECT_FALSE(CWorkerCgroups::Take(m_folder.string(), getpid(), &why));
  EXPECT_NE(why.find("cannot enable the memory controller"), std::string::npos) << why;
  EXPECT_EQ(Read(m_folder / "cgroup.procs"), Self());
}

TEST_F(CWorkerCgroupTest, GivesEachWorkerABoundedGroupAndRemovesItOnceEmpty) {
  struct SCase {
    const char* controllers;
    std::uint64_t memoryBytes;
    const char* memoryMax;
    bool tasks;
  };
  for (const SCase& each :
       {SCase{"memory pids\n", 300000000, "300000000", true}, SCase{"memory\n", 0, "max", false}}) {
    SCOPED_TRACE(each.controllers);
    Write(m_folder / "cgroup.controllers", each.controllers);
    std::string why;
    const std::unique_ptr<CWorkerCgroups> cgroups =
        CWorkerCgroups::Take(m_folder.string(), getpid(), &why);
    ASSERT_TRUE(cgroups) << why;
    // Pid 4242 need not exist, since on a plain folder writing cgroup.procs only stores the text.
    const fs::path folder = m_folder / "worker-4242";
    {
      std::unique_ptr<CWorkerCgroup> group = cgroups->Enter(4242, each.memoryBytes, &why);
      ASSERT_TRUE(group) << why;
      EXPECT_EQ(group->Folder(), folder.string());
      EXPECT_EQ(Read(folder / "memory.max"), each.memoryMax);
      EXPECT_EQ(Read(folder / "memory.swap.max"), "0");
      EXPECT_EQ(fs::exists(folder / "pids.max"), each.tasks);
      if (each.tasks) {
        EXPECT_EQ(Read(folder / "pids.max"), std::to_string(kWorkerTasks));
      }
      EXPECT_EQ(Read(folder / "cgroup.procs"), "4242");
      // The kernel's files go with their folder; a plain one must be
      // emptied for the removal to be seen.
      for (const char* control :
           {"memory.max", "memory.swap.max", "pids.max", "cgroup.procs", "memory.events"}) {
        // Enter never makes memory.events; removing a file that is missing just returns false. The
        // emptied folder lets the destructor's rmdir succeed when the scope ends.
        fs::remove(folder / control);
      }
    }
    // The folder is gone, so the destructor removed it.
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST_F(CWorkerCgroupTest, MakesALeftGroupAfreshAndRefusesAWorkerItCannotGroup) {
  Write(m_folder / "cgroup.controllers", "memory pids\n");
  std::string why;
  const std::unique_ptr<CWorkerCgroups> cgroups =
      CWorkerCgroups::Take(m_folder.string(), getpid(), &why);
  ASSERT_TRUE(cgroups) << why;
  // An empty group left by an earlier worker of the same pid.
  fs::create_directories(m_folder / "worker-7");
  EXPECT_TRUE(cgroups->Enter(7, 1000000, &why)) << why;
  EXPECT_EQ(Read(m_folder / "worker-7" / "cgroup.procs"), "7");
  // Something else of that name, which is not the server's to remove.
  Write(m_folder / "worker-8", "");
  EXPECT_FALSE(cgroups->Enter(8, 1000000, &why));
  EXPECT_NE(why.find("worker-8"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_regular_file(m_folder / "worker-8"));
}

TEST_F(CWorkerCgroupTest, RemovesTheEmptyWorkerGroupsAnEarlierServerLeft) {
  Write(m_folder / "cgroup.controllers", "memory\n");
  // worker-11 is empty and is removed. worker-12 holds a file, standing in for a group with a
  // process, so its rmdir fails and it stays.
  fs::create_directories(m_folder / "worker-11");
  fs::create_directories(m_folder / "worker-12");
  Write(m_folder / "worker-12" / "cgroup.procs", "12");  // still in use: stays
  std::string why;
  ASSERT_TRUE(CWorkerCgroups::Take(m_folder.string(), getpid(), &why)) << why;
  EXPECT_FALSE(fs::exists(m_folder / "worker-11"));
  EXPECT_TRUE(fs::exists(m_folder / "worker-12"));
}

TEST_F(CWorkerCgroupTest, TellsAWorkerKilledAtItsMemoryBound) {
  const fs::path folder = m_folder / "worker-9";
  fs::create_directories(folder);
  struct SCase {
    const char* events;  // null: no such file
    bool killed;
  };
  // oom_kill 1 means killed even with oom_group_kill 0. oom_kill 0 and a missing file both mean
  // not killed.
  for (const SCase& each :
       {SCase{"low 0\nhigh 0\nmax 12\noom 1\noom_kill 1\noom_group_kill 0\n", true},
        SCase{"low 0\nhigh 0\nmax 3\noom 0\noom_kill 0\n", false}, SCase{nullptr, false}}) {
    SCOPED_TRACE(each.events ? each.events : "no memory.events");
    fs::remove(folder / "memory.events");
    if (each.events) {
      Write(folder / "memory.events", each.events);
    }
    const CWorkerCgroup group(folder.string());
    EXPECT_EQ(group.KilledForMemory(), each.killed);
  }
}

// A line of /proc/<pid>/limits, once the worker has set its bounds (the
// file-size one last of those it always sets); empty if it never does.
std::string Limit(pid_t pid, const std::string& name, const std::string& fileSize) {
  // The worker sets its limits after it starts, so this polls /proc/<pid>/limits every 5 ms for up
  // to 20 s. The last line that starts with name is returned once "Max file size" shows fileSize.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string wanted;
    bool bounded = false;
    for (std::string line; std::getline(limits, line);) {
      if (line.rfind(name, 0) == 0) {
        wanted = line;
      }
      // The marker is fileSize appearing on the "Max file size" line; here that is "10000000", the
      // answerBytes below.
      if (line.rfind("Max file size", 0) == 0 && line.find(fileSize) != std::string::npos) {
        bounded = true;
      }
    }
    if (bounded) {
      return wanted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// The spawner puts each worker into its group before it hands the worker
// out, and a worker so bounded sets no address-space limit of its own.
TEST_F(CWorkerCgroupTest, EachWorkerIsInItsGroupBeforeItIsHandedOut) {
  Write(m_folder / "cgroup.controllers", "memory pids\n");
  std::string why;
  std::shared_ptr<const CWorkerCgroups> cgroups =
      CWorkerCgroups::Take(m_folder.string(), getpid(), &why);
  ASSERT_TRUE(cgroups) << why;
  SWorkerSettings settings;
  // The group's memory.max is expected to be the sum of these two: 200000000 + 10000000 =
  // 210000000.
  settings.memoryBytes = 200000000;
  settings.answerBytes = 10000000;
  settings.cgroupMemory = true;
  CWorkerSpawner spawner(QUARVO_TEST_WORKER, settings, 2, cgroups);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("worker " + std::to_string(round));
    std::string error;
    std::unique_ptr<CWorkerProcess> worker = spawner.Take(-1, &error);
    ASSERT_TRUE(worker) << error;
    // The group's name follows Enter's pattern, "worker-" and then the pid.
    const fs::path group = m_folder / ("worker-" + std::to_string(worker->Pid()));
    EXPECT_EQ(Read(group / "cgroup.procs"), std::to_string(worker->Pid()));
    EXPECT_EQ(Read(group / "memory.max"), "210000000");
    // Waits until the file-size limit is set, then expects no address-space limit, since
    // cgroupMemory is set.
    const std::string addressSpace = Limit(worker->Pid(), "Max address space", "10000000");
    EXPECT_NE(addressSpace.find("unlimited"), std::string::npos) << addressSpace;
    spawner.Retire(std::move(worker));
  }
}

}  // namespace
}  // namespace NImageHost
