// Background tasks against clients' tasks: behind them in order, and kept
// out once the queue is half full.
#include "imagehost/jobs/conversion_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace NImageHost {
namespace {

// Holds the pool's one thread until Release, so that what is submitted
// meanwhile waits.
class CGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_entered; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

TEST(ConversionPoolTest, BackgroundTasksRunAfterEveryClientTaskWaiting) {
  CConversionPool pool(1, 8);
  CGate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  const auto record = [&](const char* name) {
    return [&, name](unsigned) {
      const std::lock_guard<std::mutex> lock(mutex);
      order.emplace_back(name);
    };
  };
  ASSERT_TRUE(pool.Submit([&](unsigned) { gate.Wait(); }));
  gate.AwaitEntered();
  ASSERT_TRUE(pool.SubmitBackground(record("background")));
  ASSERT_TRUE(pool.Submit(record("client 1")));
  ASSERT_TRUE(pool.Submit(record("client 2")));
  gate.Release();
  CGate done;
  ASSERT_TRUE(pool.SubmitBackground([&](unsigned) { done.Release(); }));
  done.Wait();
  pool.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"client 1", "client 2", "background"}));
}

TEST(ConversionPoolTest, NoBackgroundTaskIsTakenOnceTheQueueIsHalfFull) {
  CConversionPool pool(1, 4);
  CGate gate;
  ASSERT_TRUE(pool.Submit([&](unsigned) { gate.Wait(); }));
  gate.AwaitEntered();
  EXPECT_TRUE(pool.SubmitBackground([](unsigned) {}));
  EXPECT_TRUE(pool.SubmitBackground([](unsigned) {}));
  // Two of four wait: half the queue.
  EXPECT_FALSE(pool.SubmitBackground([](unsigned) {}));
  // Clients' tasks still have the whole queue.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pool.Submit([](unsigned) {})) << i;
  }
  EXPECT_FALSE(pool.Submit([](unsigned) {}));
  EXPECT_FALSE(pool.SubmitBackground([](unsigned) {}));
  gate.Release();
  pool.Stop();
}

}  // namespace
}  // namespace NImageHost
