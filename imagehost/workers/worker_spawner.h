// CWorkerSpawner: conversion workers started ahead of need (forked from a
// template, worker_template.h) on one thread, and used ones killed and
// reaped on another, so that neither starting a process nor ending one
// lies on a request's path, and waiting for a killed worker to end never
// holds up the next spare.
//
// Each worker converts one source and exits, so every conversion takes a
// fresh one from here. Take and Retire may be called from any thread;
// m_mutex guards the queues and the stop flag.
//
// A spare taken is replaced when its conversion ends (Retire), not when it
// is taken: the new one is then cloned while the CPU the finished worker
// leaves is idle, and sleeps there until its conversion comes shortly
// after, where a spare cloned while every CPU converted slept tens of
// milliseconds on a busy one and waited for a CPU when woken (measured:
// 12 to 20 % of the machine idle at 8 clients, against 8 to 11 %). Taking
// the last spare has its replacement forked at once instead, for a burst
// (the Retire then owes nothing), and a Take that finds no spare and none
// on its way has one forked at once, so a worker not handed back never
// leaves a caller waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/workers/worker_process.h"
#include "imagehost/workers/worker_settings.h"
#include "imagehost/workers/worker_template.h"

namespace NImageHost {

class CWorkerSpawner {
 public:
  // Keeps `ready` workers of program started ahead (at least one), each in
  // a cgroup of its own if cgroups is not null.
  CWorkerSpawner(std::string program, SWorkerSettings settings, std::size_t ready,
                 std::shared_ptr<const CWorkerCgroups> cgroups = nullptr);
  // Stops the threads, then kills and reaps every worker it holds.
  ~CWorkerSpawner();
  CWorkerSpawner(const CWorkerSpawner&) = delete;
  CWorkerSpawner& operator=(const CWorkerSpawner&) = delete;

  // A started worker (it may still be loading: see CWorkerProcess::Greeted),
  // waiting for one if none is ready. Null, with *error, if workers can't be
  // started now or stopFd (if not -1) becomes readable first.
  std::unique_ptr<CWorkerProcess> Take(int stopFd, std::string* error);

  // Kills a worker that is done with at once, and reaps it in the
  // background.
  void Retire(std::unique_ptr<CWorkerProcess> worker);

 private:
  void Run();
  void RunReaper();

  const std::size_t m_ready;
  CWorkerTemplate m_template;  // used by the spawner's thread only
  std::mutex m_mutex;
  std::condition_variable m_changed;                       // a spare taken or made, or stopping
  std::condition_variable m_retiredChanged;                // a worker retired, or stopping
  std::deque<std::unique_ptr<CWorkerProcess>> m_spares;    // guarded by m_mutex
  std::vector<std::unique_ptr<CWorkerProcess>> m_retired;  // guarded by m_mutex
  std::size_t m_due;  // guarded by m_mutex: spares owed (the first fill, and one per Retire)
  std::size_t m_advanced = 0;  // guarded by m_mutex: spares forked ahead of their Retire
  std::size_t m_waiting = 0;   // guarded by m_mutex: Takes waiting on an empty queue
  std::string m_failure;       // guarded by m_mutex: why the last spawn failed, until one works
  bool m_stopping = false;     // guarded by m_mutex
  std::thread m_thread;        // forks spares; last but one: started once the rest is made
  std::thread m_reaper;        // reaps retired workers
};

}  // namespace NImageHost
