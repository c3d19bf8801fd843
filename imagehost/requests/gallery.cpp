/*
 * Makes the page at "/" on one dedicated thread. Request first checks the client's rate, then
 * queues the callback under the mutex and wakes the thread. Run takes the whole queue at once and
 * builds one page from the listing and the current counters. The listing is rewalked only when
 * older than listingLife. Run then hands that same shared page to every callback in the batch.
 * Stop raises the stopping flag, discards the queue and joins the thread.
 */
#include "imagehost/requests/gallery.h"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "imagehost/workers/conversion_worker.h"

namespace NImageHost {

CGallery::CGallery(const CSourceRoot& root, const CUrlSigner* signer,
                   std::function<SCounterSnapshot()> counters, SGallerySettings settings)
    : m_root(root),
      m_signer(signer),
      m_counters(std::move(counters)),
      m_settings(std::move(settings)),
      m_clients(m_settings.perClient),
      m_thread([this] { Run(); }) {}

CGallery::~CGallery() {
  Stop();
}

SGalleryAdmission CGallery::Request(const boost::asio::ip::address& client, FPageReady ready) {
  // The rate is checked before the queue lock, so a limited client never takes a queue slot. The
  // rate limit locks its own mutex.
  const std::uint32_t wait = m_clients.Take(client, Clock::now());
  if (wait != 0) {
    return {EGalleryAdmission::kClientLimited, wait};
  }
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_waiting.size() >= m_settings.queueLimit) {
      return {EGalleryAdmission::kBusy, 1};
    }
    m_waiting.push_back(std::move(ready));
  }
  m_wake.notify_one();
  return {};
}

void CGallery::Stop() {
  std::deque<FPageReady> dropped;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // Swapping moves the dropped callbacks out, so they are destroyed at the end of Stop, outside
    // the lock and never called.
    dropped.swap(m_waiting);
  }
  m_wake.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

const SRenderedGallery& CGallery::Rendered() {
  const Clock::time_point now = Clock::now();
  // The root is walked on the first call, or once the last walk is listingLife old.
  if (!m_rendered || now - m_walkedAt >= m_settings.listingLife) {
    if (m_settings.beforeWalk) {
      m_settings.beforeWalk();
    }
    m_rendered = RenderGallery(ListGalleryImages(m_root, m_settings.limits), m_signer);
    m_walkedAt = now;
  }
  return *m_rendered;
}

void CGallery::Run() {
  // Niceness is per thread on Linux; failure only costs the preference.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kConversionNiceness);
  for (;;) {
    std::deque<FPageReady> batch;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
      // Stopping is checked before the batch is taken, so callbacks still queued at Stop are never
      // run.
      if (m_stopping) {
        return;
      }
      batch.swap(m_waiting);
    }
    // One page for everyone who waited for it: the counters are the same.
    const auto page = std::make_shared<const std::string>(IndexPage(Rendered(), m_counters()));
    for (FPageReady& ready : batch) {
      ready(page);
    }
  }
}

}  // namespace NImageHost
