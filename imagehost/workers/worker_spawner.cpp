#include "imagehost/workers/worker_spawner.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace NImageHost {
namespace {

// After a failed start (no processes left, say) the next try waits this
// long, so that a machine out of processes isn't asked again at once.
constexpr auto kRetryDelay = std::chrono::milliseconds(100);
// How often a Take waiting for a worker looks at its stop descriptor.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

bool Readable(int fd) {
  if (fd < 0) {
    return false;
  }
  pollfd event{fd, POLLIN, 0};
  return poll(&event, 1, 0) > 0;
}

}  // namespace

CWorkerSpawner::CWorkerSpawner(std::string program, SWorkerSettings settings, std::size_t ready,
                               std::shared_ptr<const CWorkerCgroups> cgroups)
    : m_ready(std::max<std::size_t>(1, ready)),
      m_template(std::move(program), std::move(settings), std::move(cgroups)),
      m_due(m_ready),
      m_thread([this] { Run(); }),
      m_reaper([this] { RunReaper(); }) {}

CWorkerSpawner::~CWorkerSpawner() {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_all();
  m_retiredChanged.notify_all();
  m_thread.join();
  m_reaper.join();
  // The workers' destructors kill and reap them.
}

std::unique_ptr<CWorkerProcess> CWorkerSpawner::Take(int stopFd, std::string* error) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (!m_spares.empty()) {
      std::unique_ptr<CWorkerProcess> worker = std::move(m_spares.front());
      m_spares.pop_front();
      if (m_spares.empty() && m_due == 0) {
        // The last spare: its replacement is forked now, for a burst, and
        // the Retire that would have owed it owes nothing.
        ++m_due;
        ++m_advanced;
      }
      lock.unlock();
      m_changed.notify_all();
      return worker;
    }
    if (!m_failure.empty() || m_stopping) {
      *error = m_stopping ? "the server is stopping" : m_failure;
      return nullptr;
    }
    if (Readable(stopFd)) {
      *error = "the server is stopping";
      return nullptr;
    }
    ++m_waiting;
    m_changed.notify_all();
    m_changed.wait_for(lock, kStopPoll);
    --m_waiting;
  }
}

void CWorkerSpawner::Retire(std::unique_ptr<CWorkerProcess> worker) {
  if (!worker) {
    return;
  }
  // Killed here, so that it ends (and gives its memory back) while the
  // spawner forks the next; waiting for it is all that is left for later.
  worker->Kill();
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_retired.push_back(std::move(worker));
    if (m_advanced > 0) {
      --m_advanced;
    } else {
      m_due = std::min(m_due + 1, m_ready);
    }
  }
  m_retiredChanged.notify_one();
  m_changed.notify_all();
}

void CWorkerSpawner::RunReaper() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    if (m_retired.empty()) {
      m_retiredChanged.wait(lock);
      continue;
    }
    std::vector<std::unique_ptr<CWorkerProcess>> retired;
    retired.swap(m_retired);
    lock.unlock();
    retired.clear();  // reaps each
    lock.lock();
  }
}

void CWorkerSpawner::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    // A spare is made for a waiting Take only if none is on its way to it.
    if (m_spares.size() < m_ready && (m_due > 0 || m_waiting > m_spares.size())) {
      const bool owed = m_due > 0;
      if (owed) {
        --m_due;
      }
      lock.unlock();
      std::string error;
      std::unique_ptr<CWorkerProcess> worker = m_template.Fork(&error);
      lock.lock();
      const bool started = worker != nullptr;
      if (started) {
        m_spares.push_back(std::move(worker));
        m_failure.clear();
      } else {
        m_failure = error;
        if (owed) {
          ++m_due;
        }
      }
      m_changed.notify_all();
      if (!started) {
        m_changed.wait_for(lock, kRetryDelay, [this] { return m_stopping; });
      }
      continue;
    }
    m_changed.wait(lock);
  }
}

}  // namespace NImageHost
