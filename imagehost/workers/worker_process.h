// CWorkerProcess: one conversion worker, spawned from a program (the
// server's own, by default) in its worker mode, and the server's end of its
// socket. Owns the child: the destructor kills and reaps it, so no worker
// outlives its owner or stays a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_settings.h"

namespace NImageHost {

class CWorkerProcess {
 public:
  // Starts program with WorkerArguments(settings), its socket at
  // kWorkerSocketFd, the server's standard input, output and error (the
  // worker writes nothing there itself, but the C library and sanitizers
  // say there why a worker dies) and no other descriptor. Null, with
  // *error, if it can't start.
  static std::unique_ptr<CWorkerProcess> Spawn(const std::string& program,
                                               const SWorkerSettings& settings, std::string* error);

  ~CWorkerProcess();
  CWorkerProcess(const CWorkerProcess&) = delete;
  CWorkerProcess& operator=(const CWorkerProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  int Socket() const { return m_socket.Get(); }
  // Whether it has said it is ready (see SendHello).
  bool Greeted() const { return m_greeted; }
  void SetGreeted() { m_greeted = true; }

  // SIGKILL, then waits for it; its wait status.
  int KillAndReap();
  // Waits for a worker that has closed its socket to end, killing it if
  // it hasn't within grace; its wait status.
  int Reap(std::chrono::milliseconds grace);

 private:
  CWorkerProcess(pid_t pid, CUniqueFd socket) : m_pid(pid), m_socket(std::move(socket)) {}
  int Wait();

  pid_t m_pid;  // -1 once reaped
  CUniqueFd m_socket;
  int m_status = 0;  // the wait status, once reaped
  bool m_greeted = false;
};

}  // namespace NImageHost
