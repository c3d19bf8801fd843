/*
 * Exercises CGallery against a fresh temporary root that holds a.png. The tests check that a
 * listing is reused within its life, that requests past the queue bound are refused at once, and
 * that each client's rate is kept separately. A gate placed in beforeWalk stops the gallery's
 * thread inside a walk, so the queue can be filled while that thread is busy. The fixture opens
 * the gate before destroying the gallery, so Stop's join can finish.
 */
#include "imagehost/requests/gallery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

namespace NImageHost {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const boost::asio::ip::address kClient = boost::asio::ip::make_address("192.0.2.1");

// One request's page, as the gallery hands it over.
struct SWaiter {
  std::promise<std::shared_ptr<const std::string>> promise;
  // This is initialised after promise because members are built in declaration order.
  std::future<std::shared_ptr<const std::string>> future = promise.get_future();

  CGallery::FPageReady Ready() {
    // The callback captures the waiter's address, so the waiter must stay in place until the page
    // arrives. Here waiters are held in unique_ptr for that reason.
    return [this](std::shared_ptr<const std::string> page) { promise.set_value(std::move(page)); };
  }
  std::string Page() {
    // The 30 s bound turns a stalled gallery into a failed find instead of a hung test.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return "(no page)";
    }
    return *future.get();
  }
};

// Holds the walks until opened.
class CWalkGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_arrived;
    m_changed.notify_all();
    // Pass records its arrival and wakes AwaitArrival, then blocks until Open.
    m_changed.wait(lock, [this] { return m_open; });
  }
  bool AwaitArrival() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // This returns false if no walk arrived within 30 s.
    return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_arrived > 0; });
  }
  void Open() {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  unsigned m_arrived = 0;
};

class GalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gallery-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    Touch("a.png");
    m_root = std::make_unique<CSourceRoot>(m_dir.string());
  }
  void TearDown() override {
    // The gate must open before the gallery is destroyed. Otherwise its thread stays blocked in
    // Pass and Stop's join never returns.
    m_gate.Open();
    m_gallery.reset();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  void Touch(const std::string& name) { std::ofstream(m_dir / name) << "x"; }
  void Make(SGallerySettings settings) {
    // When a test gives no beforeWalk, each walk is counted in m_walks instead.
    if (!settings.beforeWalk) {
      settings.beforeWalk = [this] { ++m_walks; };
    }
    m_gallery = std::make_unique<CGallery>(
        *m_root, nullptr, [] { return SCounterSnapshot{}; }, std::move(settings));
  }
  std::string PageNow() {
    SWaiter waiter;
    const SGalleryAdmission admission = m_gallery->Request(kClient, waiter.Ready());
    EXPECT_EQ(admission.outcome, EGalleryAdmission::kQueued);
    return admission.outcome == EGalleryAdmission::kQueued ? waiter.Page() : "(refused)";
  }

  fs::path m_dir;
  std::unique_ptr<CSourceRoot> m_root;
  std::atomic<unsigned> m_walks{0};
  CWalkGate m_gate;  // opened before the gallery stops
  std::unique_ptr<CGallery> m_gallery;
};

// Within the listing's life pages come from the walk already made: a file
// added meanwhile shows only once the listing is walked again.
TEST_F(GalleryTest, TheRootIsWalkedOncePerListingLife) {
  SGallerySettings settings;
  settings.listingLife = std::chrono::hours(1);
  Make(settings);
  EXPECT_NE(PageNow().find("a.png"), std::string::npos);
  Touch("b.png");
  // With a one-hour life, the second page comes from the first walk and misses b.png.
  EXPECT_EQ(PageNow().find("b.png"), std::string::npos);
  EXPECT_EQ(m_walks, 1u);

  // A zero life means now minus walkedAt is always at least the life, so every page walks afresh.
  settings.listingLife = milliseconds(0);
  Make(settings);
  // The new gallery walks only when asked for a page, so resetting the count here is soon enough.
  m_walks = 0;
  EXPECT_NE(PageNow().find("b.png"), std::string::npos);
  EXPECT_NE(PageNow().find("b.png"), std::string::npos);
  EXPECT_EQ(m_walks, 2u);
}

// The requests past the queue's bound are refused at once while the thread
// is busy; those queued get their pages, from one walk.
TEST_F(GalleryTest, AFullQueueIsRefusedAtOnce) {
  SGallerySettings settings;
  settings.queueLimit = 2;
  settings.beforeWalk = [this] { m_gate.Pass(); };
  Make(settings);
  std::vector<std::unique_ptr<SWaiter>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<SWaiter>());
  }
  ASSERT_EQ(m_gallery->Request(kClient, waiters[0]->Ready()).outcome, EGalleryAdmission::kQueued);
  // Waiting until the thread is inside waiter 0's walk means the next two requests fill the queue
  // of 2. The fourth is then refused with kBusy.
  ASSERT_TRUE(m_gate.AwaitArrival());
  ASSERT_EQ(m_gallery->Request(kClient, waiters[1]->Ready()).outcome, EGalleryAdmission::kQueued);
  ASSERT_EQ(m_gallery->Request(kClient, waiters[2]->Ready()).outcome, EGalleryAdmission::kQueued);
  SWaiter refused;
  const SGalleryAdmission busy = m_gallery->Request(kClient, refused.Ready());
  EXPECT_EQ(busy.outcome, EGalleryAdmission::kBusy);
  EXPECT_EQ(busy.retryAfterSeconds, 1u);
  m_gate.Open();
  for (const auto& waiter : waiters) {
    // Waiters 1 and 2 form one batch, and the default five-second life serves it from the walk
    // already made.
    EXPECT_NE(waiter->Page().find("a.png"), std::string::npos);
  }
}

// A client past its rate is refused with its wait, before it is queued;
// another client is served as before.
TEST_F(GalleryTest, EachClientIsHeldToItsOwnRate) {
  SGallerySettings settings;
  // Burst 2 at 0.1 per second: the two PageNow calls spend the burst. After a tiny refill ε the
  // third waits (1 − 0.1ε) / 0.1, which rounds up to at most 10 s.
  settings.perClient = {2, 0.1, 16};
  Make(settings);
  PageNow();
  PageNow();
  SWaiter refused;
  const SGalleryAdmission limited = m_gallery->Request(kClient, refused.Ready());
  EXPECT_EQ(limited.outcome, EGalleryAdmission::kClientLimited);
  EXPECT_GE(limited.retryAfterSeconds, 1u);
  EXPECT_LE(limited.retryAfterSeconds, 10u);
  SWaiter other;
  // A different IPv4 address has its own key, so its full bucket admits it.
  ASSERT_EQ(m_gallery->Request(boost::asio::ip::make_address("192.0.2.2"), other.Ready()).outcome,
            EGalleryAdmission::kQueued);
  EXPECT_NE(other.Page().find("a.png"), std::string::npos);
}

}  // namespace
}  // namespace NImageHost
