#include "imagehost/workers/worker_forking.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "imagehost/workers/template_protocol.h"
#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_confinement.h"
#include "imagehost/workers/worker_settings.h"

namespace NImageHost {
namespace {

// How often a new worker looks whether the middle process has gone, and
// how long it waits for that before it gives up.
constexpr auto kParentPoll = std::chrono::microseconds(50);
constexpr auto kParentBound = std::chrono::seconds(10);

bool WriteWhole(int fd, const void* bytes, std::size_t size) {
  for (;;) {
    const ssize_t wrote = write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    return wrote == static_cast<ssize_t>(size);
  }
}

bool ReadWhole(int fd, void* bytes, std::size_t size) {
  for (;;) {
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got == static_cast<ssize_t>(size);
  }
}

// In the new worker: its descriptors in place, every other one closed (the
// template's socket among them, which its socket replaces).
bool TakeDescriptors(const CUniqueFd& socket, const CUniqueFd& log) {
  return dup2(socket.Get(), kWorkerSocketFd) == kWorkerSocketFd &&
         dup2(log.Get(), STDERR_FILENO) == STDERR_FILENO &&
         close_range(kWorkerSocketFd + 1, UINT_MAX, 0) == 0;
}

// SIGKILL when parent, this process's parent now, ends; false if it has
// ended already. The check after the call closes the window in which the
// parent could end unnoticed.
bool DieWithParent(pid_t parent) {
  return prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && getppid() == parent;
}

// In the new worker: waits until the middle process has gone and this one
// has passed to the server, and from then on dies with the server; false
// if it passed elsewhere (the server has gone) or not in time.
bool PassedToServer(pid_t server) {
  const pid_t middle = getppid();
  const auto giveUp = std::chrono::steady_clock::now() + kParentBound;
  while (getppid() == middle && middle != server) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      return false;
    }
    std::this_thread::sleep_for(kParentPoll);
  }
  return DieWithParent(server);
}

// Forks the worker through a middle process that exits at once; the new
// worker's pid in the template, 0 in the worker, -1 if it failed.
pid_t ForkThroughMiddle() {
  const pid_t forker = getpid();
  int pidPipe[2] = {-1, -1};
  if (pipe2(pidPipe, O_CLOEXEC) != 0) {
    return -1;
  }
  CUniqueFd pidRead(pidPipe[0]);
  CUniqueFd pidWrite(pidPipe[1]);
  const pid_t middle = fork();
  if (middle < 0) {
    return -1;
  }
  if (middle == 0) {
    // A template that dies takes the middle process with it, so that the
    // worker, if forked already, passes to the server at once and nothing
    // of the template's is left running on.
    if (!DieWithParent(forker)) {
      _exit(1);
    }
    // Named before the worker is forked, so that no process of the
    // server's ever shows the template's name but the template.
    (void)prctl(PR_SET_NAME, kForkedWorkerName, 0, 0, 0);
    const pid_t worker = fork();
    if (worker == 0) {
      return 0;
    }
    _exit(WriteWhole(pidWrite.Get(), &worker, sizeof(worker)) && worker > 0 ? 0 : 1);
  }
  pidWrite.Reset();
  pid_t worker = -1;
  if (!ReadWhole(pidRead.Get(), &worker, sizeof(worker))) {
    worker = -1;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return worker;
}

// Whether a worker may be cloned straight under the server. A bare clone
// skips what the C library's fork does for the child (fork handlers, the
// thread's cached id), which is sound only while this process has one
// thread, holds no lock and has set no fork handler state a worker needs:
// the template between requests. The sanitizers' runtimes keep threads and
// fork handlers of their own, so their builds fork through a middle process.
bool CanCloneUnderServer() {
  if (SanitizerBuild()) {
    return false;
  }
  // A process's task folder links two more than it has threads. (The C
  // library's own single-thread flag stays false once any library has
  // started and ended a thread, which tells nothing about now.) Without
  // /proc the answer is no.
  struct stat tasks {};
  return stat("/proc/self/task", &tasks) == 0 && tasks.st_nlink == 3;
}

// The worker as a clone whose parent is the server (CLONE_PARENT): one copy
// of the template's address space, where a fork through a middle process
// makes two and waits for one to end. The worker's pid in the template, 0
// in the worker, -1 if it failed.
pid_t CloneUnderServer() {
  // Named before the clone, so that no process of the server's ever shows
  // the template's name but the template.
  (void)prctl(PR_SET_NAME, kForkedWorkerName, 0, 0, 0);
  // The flags come first on the architectures this server builds for; the
  // null stack makes the child go on on its copy of this one, as a fork's.
  const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid != 0) {
    (void)prctl(PR_SET_NAME, kTemplateName, 0, 0, 0);
  }
  return static_cast<pid_t>(pid);
}

pid_t ForkWorker() {
  return CanCloneUnderServer() ? CloneUnderServer() : ForkThroughMiddle();
}

}  // namespace

bool ServeForks(pid_t server) {
  (void)prctl(PR_SET_NAME, kTemplateName, 0, 0, 0);
  for (;;) {
    CUniqueFd socket;
    CUniqueFd log;
    const EReceive received = ReceiveForkRequest(kWorkerSocketFd, &socket, &log);
    if (received == EReceive::kClosed) {
      return false;
    }
    if (received != EReceive::kOk) {
      if (!SendForkReply(kWorkerSocketFd, -1)) {
        return false;
      }
      continue;
    }
    const pid_t worker = ForkWorker();
    if (worker == 0) {
      if (!TakeDescriptors(socket, log) || !PassedToServer(server)) {
        _exit(1);
      }
      // The originals, above the worker's own numbers, are closed already.
      (void)socket.Release();
      (void)log.Release();
      return true;
    }
    if (!SendForkReply(kWorkerSocketFd, worker)) {
      return false;
    }
  }
}

}  // namespace NImageHost
