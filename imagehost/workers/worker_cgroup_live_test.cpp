// A worker's cgroup on the machine's own cgroup tree: the kernel ends a
// process that goes past memory.max, and the server tells that from its
// group. Runs only where this process's cgroup may be divided (a systemd
// unit or a container with the memory controller delegated); elsewhere it
// says why and exits with kSkipped, which ctest reports as skipped.
//
// Its own program, because taking the cgroup moves the whole process into
// a leaf of it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_cgroup.h"

namespace NImageHost {
namespace {

constexpr int kSkipped = 77;
constexpr std::uint64_t kMegabyte = 1024 * 1024;

std::shared_ptr<const CWorkerCgroups> Cgroups() {
  std::string line;
  return ProcessWorkerCgroups(&line);
}

// Forks a child that waits until it has been put in its group, then runs
// body and exits with its result.
class CChild {
 public:
  explicit CChild(int (*body)()) {
    int gate[2] = {-1, -1};
    if (pipe(gate) != 0) {
      return;
    }
    m_gate.Reset(gate[1]);
    const CUniqueFd wait(gate[0]);
    m_pid = fork();
    if (m_pid == 0) {
      m_gate.Reset();
      char go = 0;
      _exit(read(wait.Get(), &go, 1) == 1 ? body() : 1);
    }
  }
  ~CChild() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  pid_t Pid() const { return m_pid; }
  // Lets it run, and waits for its end; its wait status.
  int Run() {
    const char go = 1;
    EXPECT_EQ(write(m_gate.Get(), &go, 1), 1);
    return Wait();
  }

 private:
  int Wait() {
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return status;
  }

  CUniqueFd m_gate;
  pid_t m_pid = -1;
};

// Touches this many megabytes, a page at a time.
template <std::uint64_t kMegabytes>
int Touch() {
  const std::size_t size = kMegabytes * kMegabyte;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    return 2;
  }
  std::memset(memory, 1, size);
  return 0;
}

void* Sleeper(void*) {
  pause();
  return nullptr;
}

// Starts more threads than a worker's group allows; 0 if refused.
int ManyThreads() {
  for (std::uint64_t i = 0; i < 2 * kWorkerTasks; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Sleeper, nullptr) != 0) {
      return 0;
    }
  }
  return 3;
}

TEST(WorkerCgroupLiveTest, TheKernelEndsAWorkerAtItsMemoryBoundAndTheServerTellsWhy) {
  const std::shared_ptr<const CWorkerCgroups> cgroups = Cgroups();
  ASSERT_TRUE(cgroups);
  struct SCase {
    const char* name;
    int (*body)();
    bool killed;
  };
  for (const SCase& each :
       {SCase{"past the bound", Touch<256>, true}, SCase{"within it", Touch<8>, false}}) {
    SCOPED_TRACE(each.name);
    CChild child(each.body);
    ASSERT_GT(child.Pid(), 0);
    std::string error;
    std::unique_ptr<CWorkerCgroup> group = cgroups->Enter(child.Pid(), 64 * kMegabyte, &error);
    ASSERT_TRUE(group) << error;
    const std::string folder = group->Folder();
    const int status = child.Run();
    if (each.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(group->KilledForMemory(), each.killed);
    group.reset();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "left " << folder;
  }
}

TEST(WorkerCgroupLiveTest, AWorkerCannotStartMoreThreadsThanItsGroupAllows) {
  const std::shared_ptr<const CWorkerCgroups> cgroups = Cgroups();
  ASSERT_TRUE(cgroups);
  CChild child(ManyThreads);
  ASSERT_GT(child.Pid(), 0);
  std::string error;
  std::unique_ptr<CWorkerCgroup> group = cgroups->Enter(child.Pid(), 64 * kMegabyte, &error);
  ASSERT_TRUE(group) << error;
  if (!std::filesystem::exists(group->Folder() + "/pids.max")) {
    GTEST_SKIP() << "the pids controller is not delegated here";
  }
  const int status = child.Run();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace NImageHost

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string line;
  if (!NImageHost::ProcessWorkerCgroups(&line)) {
    std::printf("skipped: no cgroup of its own for a worker here\n%s\n", line.c_str());
    return NImageHost::kSkipped;
  }
  return RUN_ALL_TESTS();
}
