// CConversionPool: the threads that decode and encode images, apart from
// the threads that read requests and answer hits.
//
// At most `threads` conversions run at once and at most `queueLimit` of
// clients' wait (background ones, SubmitBackground, wait apart from them);
// a task beyond that is refused at once, so that the server can say so
// (503) instead of letting work pile up. The threads run at a lower
// scheduling priority than the event loops, so that conversions take the
// cores the loops leave. Each task is told which of the pool's threads runs
// it (0 to threads - 1), so that a thread's own resources (its conversion
// worker) can be found. Submit is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace NImageHost {

class CConversionPool {
 public:
  using FTask = std::function<void(unsigned thread)>;

  // threads: at least 1.
  CConversionPool(unsigned threads, std::size_t queueLimit);
  ~CConversionPool();
  CConversionPool(const CConversionPool&) = delete;
  CConversionPool& operator=(const CConversionPool&) = delete;

  // False if the queue is full or the pool has stopped; the task is then
  // not run.
  bool Submit(FTask task);

  // A task no client waits for (an AVIF made ahead of the visitors who will
  // ask for it). It runs only when no submitted task waits, and is refused
  // when the tasks waiting, of both kinds, reach half the queue limit, so
  // that it never takes a client's place in the queue or a thread from a
  // client's task waiting.
  bool SubmitBackground(FTask task);

  // Drops the tasks still waiting and joins the threads once the running
  // ones are done. Idempotent.
  void Stop();

 private:
  void Run(unsigned thread);

  const std::size_t m_queueLimit;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<FTask> m_queue;           // guarded by m_mutex
  std::deque<FTask> m_background;      // guarded by m_mutex; run when m_queue is empty
  bool m_stopping = false;             // guarded by m_mutex
  std::vector<std::thread> m_threads;  // made in the constructor, joined by Stop
};

}  // namespace NImageHost
