#include "imagehost/workers/worker_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace NImageHost {
namespace {

// How often Reap looks whether a worker has ended.
constexpr auto kReapPoll = std::chrono::milliseconds(2);

class CSpawnActions {
 public:
  CSpawnActions() { posix_spawn_file_actions_init(&m_actions); }
  ~CSpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
  CSpawnActions(const CSpawnActions&) = delete;
  CSpawnActions& operator=(const CSpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
};

}  // namespace

std::unique_ptr<CWorkerProcess> CWorkerProcess::Spawn(const std::string& program,
                                                      const SWorkerSettings& settings,
                                                      std::string* error) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  CUniqueFd ours(pair[0]);
  const CUniqueFd theirs(pair[1]);
  std::vector<std::string> arguments = WorkerArguments(settings);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  CSpawnActions actions;
  // dup2 clears close-on-exec on the copy (and glibc does so when the
  // numbers are equal); every other descriptor above the standard three is
  // closed, whatever its flag.
  int failed = posix_spawn_file_actions_adddup2(actions.Get(), theirs.Get(), kWorkerSocketFd);
  failed |= posix_spawn_file_actions_addclosefrom_np(actions.Get(), kWorkerSocketFd + 1);
  if (failed != 0) {
    *error = "cannot prepare the worker's descriptors";
    return nullptr;
  }
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), environ);
  if (spawned != 0) {
    *error = "cannot start " + program + ": " + std::strerror(spawned);
    return nullptr;
  }
  return std::unique_ptr<CWorkerProcess>(new CWorkerProcess(pid, std::move(ours)));
}

CWorkerProcess::~CWorkerProcess() {
  KillAndReap();
}

int CWorkerProcess::Wait() {
  while (m_pid > 0) {
    int status = 0;
    const pid_t waited = waitpid(m_pid, &status, 0);
    if (waited == m_pid || (waited < 0 && errno != EINTR)) {
      m_status = waited == m_pid ? status : 0;
      m_pid = -1;
    }
  }
  return m_status;
}

int CWorkerProcess::KillAndReap() {
  m_socket.Reset();
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
  }
  return Wait();
}

int CWorkerProcess::Reap(std::chrono::milliseconds grace) {
  m_socket.Reset();
  const auto giveUp = std::chrono::steady_clock::now() + grace;
  while (m_pid > 0 && std::chrono::steady_clock::now() < giveUp) {
    int status = 0;
    const pid_t waited = waitpid(m_pid, &status, WNOHANG);
    if (waited == m_pid) {
      m_status = status;
      m_pid = -1;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      m_pid = -1;
      break;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  return KillAndReap();
}

}  // namespace NImageHost
