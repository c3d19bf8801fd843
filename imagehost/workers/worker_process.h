// CWorkerProcess: one process of the server's conversion workers (a worker,
// or the template workers are forked from: see worker_template.h), and the
// server's end of its socket. Owns the child: the destructor kills and
// reaps it, so no worker outlives its owner or stays a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_cgroup.h"
#include "imagehost/workers/worker_settings.h"

namespace NImageHost {

// A new worker's socket pair and log pipe: the server's ends (its socket,
// the log's read end, non-blocking) and the worker's, all close-on-exec.
struct SWorkerChannel {
  CUniqueFd socket;
  CUniqueFd logRead;
  CUniqueFd workerSocket;
  CUniqueFd logWrite;
};
// False, with *error, if one can't be made.
bool OpenWorkerChannel(SWorkerChannel* channel, std::string* error);

// Kills and reaps this process's children that no CWorkerProcess owns and
// that are the template's or its forks (by name): what a template that
// died while it forked left to this process. Call only from the thread
// that forks workers, between forks, so that no fork's worker is yet to
// be owned. How many it reaped: reaping a middle process passes the worker
// it forked to this process, so a caller repeats until there are none.
std::size_t ReapStrayWorkers();

class CWorkerProcess {
 public:
  // Starts program with WorkerArguments(settings), its socket at
  // kWorkerSocketFd, standard input and output on /dev/null, standard error
  // on a pipe of its own (where the C library, the sanitizers and the
  // worker itself say why it fails; see ReadLog), no other descriptor and
  // an empty environment (a sanitizer build passes on the sanitizers'
  // options). Null, with *error, if it can't start.
  static std::unique_ptr<CWorkerProcess> Spawn(const std::string& program,
                                               const SWorkerSettings& settings, std::string* error);

  // Takes on a worker that is this process's child (forked by the template
  // and left to this process as their reaper), with the server's ends of
  // the channel it was given.
  static std::unique_ptr<CWorkerProcess> Adopt(pid_t pid, SWorkerChannel channel);

  ~CWorkerProcess();
  CWorkerProcess(const CWorkerProcess&) = delete;
  CWorkerProcess& operator=(const CWorkerProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  int Socket() const { return m_socket.Get(); }
  // Whether it has said it is ready (see SendHello).
  bool Greeted() const { return m_greeted; }
  void SetGreeted() { m_greeted = true; }

  // Gives it the cgroup it has been moved into, removed once it is reaped.
  void SetCgroup(std::unique_ptr<CWorkerCgroup> cgroup) { m_cgroup = std::move(cgroup); }
  // Whether its cgroup's OOM killer has killed it (false without a cgroup).
  bool KilledForMemory() const { return m_cgroup && m_cgroup->KilledForMemory(); }

  // What the worker has written on its standard error so far, at most
  // most bytes, trailing line ends dropped; never waits.
  std::string ReadLog(std::size_t most);

  // SIGKILL, without waiting for it to end (KillAndReap or the destructor
  // reaps it).
  void Kill();
  // SIGKILL, then waits for it; its wait status.
  int KillAndReap();
  // Waits for a worker that has closed its socket to end, killing it if
  // it hasn't within grace; its wait status.
  int Reap(std::chrono::milliseconds grace);

 private:
  CWorkerProcess(pid_t pid, CUniqueFd socket, CUniqueFd log);
  void Reaped(int status);
  int Wait();

  pid_t m_pid;  // -1 once reaped
  CUniqueFd m_socket;
  CUniqueFd m_log;   // the read end of its standard error, non-blocking
  int m_status = 0;  // the wait status, once reaped
  bool m_greeted = false;
  // Its own cgroup, if any; declared last so that it goes after the
  // destructor has reaped the process.
  std::unique_ptr<CWorkerCgroup> m_cgroup;
};

}  // namespace NImageHost
