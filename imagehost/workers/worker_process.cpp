/*
 * Starts, adopts, tracks and ends conversion worker processes from the server's side.
 * OpenWorkerChannel makes a sequenced-packet socket pair and a log pipe. Spawn execs the worker
 * program with the worker's ends at fixed descriptors, while Adopt wraps a pid forked elsewhere.
 * From construction until Reaped, each CWorkerProcess keeps its pid in a process-wide set, and
 * ReapStrayWorkers uses that set to spare owned children. A worker ends through Kill, Wait or
 * Reap, and the destructor kills and reaps.
 */
#include "imagehost/workers/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "imagehost/workers/worker_confinement.h"
#include "imagehost/workers/worker_forking.h"

namespace NImageHost {
namespace {

// How often Reap looks whether a worker has ended.
constexpr auto kReapPoll = std::chrono::milliseconds(2);

// The pids of the children CWorkerProcess objects own, until reaped, so
// that ReapStrayWorkers leaves them to their owners.
std::mutex g_ownedMutex;
// Insertion happens in the constructor and removal in Reaped, so a pid stays here exactly while
// its owner may still wait on it.
std::set<pid_t> g_owned;  // guarded by g_ownedMutex

bool Owned(pid_t pid) {
  const std::lock_guard<std::mutex> lock(g_ownedMutex);
  return g_owned.count(pid) != 0;
}

std::string ProcessName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The children of every thread of this process.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  std::error_code error;
  // Each task's children file lists the children of that one thread. If /proc cannot be opened,
  // the error code is set and the loop runs no times, so the list is empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) {
      children.push_back(pid);
    }
  }
  return children;
}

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

// What a worker's environment holds: nothing of the server's (a preloaded
// library, proxies, secrets), but in a sanitizer build the sanitizers'
// own options, which the tests set.
std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> environment;
  if (!SanitizerBuild()) {
    return environment;
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  return environment;
}

}  // namespace

// Reads until `most` bytes, end of file, or the first failed read. On the non-blocking pipe, a
// failed read includes an empty pipe that the worker still holds open. Trailing line ends are then
// trimmed, so "bad\r\n" becomes "bad".
std::string CWorkerProcess::ReadLog(std::size_t most) {
  std::string text;
  char buffer[1024];
  while (m_log.IsOpen() && text.size() < most) {
    // Asking for no more than the remaining room keeps the result within `most`, even when the
    // pipe holds more.
    const ssize_t got = read(m_log.Get(), buffer, std::min(sizeof(buffer), most - text.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

bool OpenWorkerChannel(SWorkerChannel* channel, std::string* error) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  channel->socket.Reset(pair[0]);
  channel->workerSocket.Reset(pair[1]);
  // Its standard error: a pipe the server reads after each conversion and
  // logs as one escaped line, never the server's own output.
  int logPipe[2] = {-1, -1};
  if (pipe2(logPipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  channel->logRead.Reset(logPipe[0]);
  channel->logWrite.Reset(logPipe[1]);
  // Without this, ReadLog would block on an empty pipe whose write end a live worker still holds.
  if (fcntl(channel->logRead.Get(), F_SETFL, O_NONBLOCK) != 0) {
    *error = std::string("cannot make the worker's log pipe non-blocking: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::unique_ptr<CWorkerProcess> CWorkerProcess::Adopt(pid_t pid, SWorkerChannel channel) {
  return std::unique_ptr<CWorkerProcess>(
      new CWorkerProcess(pid, std::move(channel.socket), std::move(channel.logRead)));
}

std::unique_ptr<CWorkerProcess> CWorkerProcess::Spawn(const std::string& program,
                                                      const SWorkerSettings& settings,
                                                      std::string* error) {
  SWorkerChannel channel;
  if (!OpenWorkerChannel(&channel, error)) {
    return nullptr;
  }
  // These locals close the worker's ends in the server when Spawn returns, on success or failure.
  // The child keeps its own copies made by the dup2 actions.
  const CUniqueFd theirs = std::move(channel.workerSocket);
  const CUniqueFd logWrite = std::move(channel.logWrite);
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
  int failed =
      posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  failed |=
      posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  failed |= posix_spawn_file_actions_adddup2(actions.Get(), logWrite.Get(), STDERR_FILENO);
  failed |= posix_spawn_file_actions_adddup2(actions.Get(), theirs.Get(), kWorkerSocketFd);
  // Runs after the two dup2 actions, so it closes everything above the worker socket but leaves
  // the copies just placed.
  failed |= posix_spawn_file_actions_addclosefrom_np(actions.Get(), kWorkerSocketFd + 1);
  if (failed != 0) {
    *error = "cannot prepare the worker's descriptors";
    return nullptr;
  }
  // Outside sanitizer builds the environment is empty, so envp holds only its terminating null.
  std::vector<std::string> environment = WorkerEnvironment();
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argv.data(), envp.data());
  // posix_spawn reports failure through its return value, not errno, which is why the message uses
  // strerror(spawned).
  if (spawned != 0) {
    *error = "cannot start " + program + ": " + std::strerror(spawned);
    return nullptr;
  }
  return std::unique_ptr<CWorkerProcess>(
      new CWorkerProcess(pid, std::move(channel.socket), std::move(channel.logRead)));
}

std::size_t ReapStrayWorkers() {
  std::size_t reaped = 0;
  for (const pid_t child : Children()) {
    const std::string name = ProcessName(child);
    // Both the name and ownership must match. An owned worker is left for its CWorkerProcess to
    // wait on, and any other child is killed, then waited on with EINTR retried.
    if ((name == kTemplateName || name == kForkedWorkerName) && !Owned(child)) {
      kill(child, SIGKILL);
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      ++reaped;
    }
  }
  return reaped;
}

CWorkerProcess::CWorkerProcess(pid_t pid, CUniqueFd socket, CUniqueFd log)
    : m_pid(pid), m_socket(std::move(socket)), m_log(std::move(log)) {
  const std::lock_guard<std::mutex> lock(g_ownedMutex);
  g_owned.insert(pid);
}

// Clearing m_pid ends the loops in Wait and Reap, and it makes a later Kill send no signal.
void CWorkerProcess::Reaped(int status) {
  {
    const std::lock_guard<std::mutex> lock(g_ownedMutex);
    g_owned.erase(m_pid);
  }
  m_status = status;
  m_pid = -1;
}

CWorkerProcess::~CWorkerProcess() {
  KillAndReap();
}

int CWorkerProcess::Wait() {
  while (m_pid > 0) {
    int status = 0;
    const pid_t waited = waitpid(m_pid, &status, 0);
    // Any waitpid error other than EINTR, such as no such child, counts as reaped with status 0,
    // so the loop cannot spin forever.
    if (waited == m_pid || (waited < 0 && errno != EINTR)) {
      Reaped(waited == m_pid ? status : 0);
    }
  }
  return m_status;
}

void CWorkerProcess::Kill() {
  // The socket is closed before the signal, so the server never keeps a channel to a dying worker.
  m_socket.Reset();
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
  }
}

int CWorkerProcess::KillAndReap() {
  Kill();
  return Wait();
}

// Closing the socket first lets a worker see the end and exit by itself. The loop then polls every
// 2 ms until the grace runs out, about five polls for 10 ms. KillAndReap follows in every case:
// for a worker already reaped it sends nothing and just returns the stored status.
int CWorkerProcess::Reap(std::chrono::milliseconds grace) {
  m_socket.Reset();
  const auto giveUp = std::chrono::steady_clock::now() + grace;
  while (m_pid > 0 && std::chrono::steady_clock::now() < giveUp) {
    int status = 0;
    const pid_t waited = waitpid(m_pid, &status, WNOHANG);
    if (waited == m_pid) {
      Reaped(status);
      break;
    }
    if (waited < 0 && errno != EINTR) {
      Reaped(0);
      break;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  return KillAndReap();
}

}  // namespace NImageHost
