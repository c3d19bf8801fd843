/*
 * Runs tasks on a fixed set of threads at lowered priority, all sharing one mutex and condition
 * variable. The threads take clients' tasks first and background tasks only when no client task
 * waits. Stop drops what waits and joins the threads; the destructor calls it.
 */
#include "imagehost/jobs/conversion_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include "imagehost/workers/conversion_worker.h"

namespace NImageHost {

CConversionPool::CConversionPool(unsigned threads, std::size_t queueLimit)
    : m_queueLimit(queueLimit) {
  // Zero threads still gives one.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    m_threads.emplace_back([this, i] { Run(i); });
  }
}

CConversionPool::~CConversionPool() {
  Stop();
}

bool CConversionPool::Submit(FTask task) {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_queue.size() >= m_queueLimit) {
      return false;
    }
    m_queue.push_back(std::move(task));
  }
  m_wake.notify_one();
  return true;
}

bool CConversionPool::SubmitBackground(FTask task) {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Both queues count, doubled: with a limit of 4, two waiting tasks give 4 and another
    // background task is refused.
    if (m_stopping || (m_queue.size() + m_background.size()) * 2 >= m_queueLimit) {
      return false;
    }
    m_background.push_back(std::move(task));
  }
  m_wake.notify_one();
  return true;
}

void CConversionPool::Stop() {
  std::deque<FTask> dropped;
  std::deque<FTask> droppedBackground;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // Swapped out under the lock so that the dropped tasks are destroyed only after it is
    // released, when Stop returns.
    dropped.swap(m_queue);
    droppedBackground.swap(m_background);
  }
  m_wake.notify_all();
  for (std::thread& thread : m_threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  m_threads.clear();
}

void CConversionPool::Run(unsigned thread) {
  // Niceness is per thread on Linux; failure only costs the preference.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kConversionNiceness);
  for (;;) {
    FTask task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty() || !m_background.empty(); });
      // A stopping pool's threads leave without taking another task.
      if (m_stopping) {
        return;
      }
      std::deque<FTask>& from = m_queue.empty() ? m_background : m_queue;
      task = std::move(from.front());
      from.pop_front();
    }
    task(thread);
  }
}

}  // namespace NImageHost
