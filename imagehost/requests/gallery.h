// CGallery: makes the page at "/" on a thread of its own, apart from the
// conversion pool, so that asking for it never takes a conversion's place
// or waits behind one, however many ask.
//
// The root is walked (gallery_listing.h) at most once per listing life:
// the pages of that period are made from the listing rendered then, with
// the counters of the moment; requests that wait together share one page.
// At most queueLimit requests wait (beyond: kBusy at once), and each client
// is held to its own rate (client_rate_limit.h; beyond: kClientLimited)
// before it is queued. The thread runs at the conversions' priority, below
// the event loops'.
//
// Thread-safe: Request may be called from any thread; Stop and the
// destructor from the controlling thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "imagehost/requests/client_rate_limit.h"
#include "imagehost/requests/gallery_listing.h"
#include "imagehost/requests/index_page.h"
#include "imagehost/server_counters.h"
#include "imagehost/workers/source_file.h"

namespace NImageHost {

class CUrlSigner;

struct SGallerySettings {
  SGalleryLimits limits;
  // How long one walk of the root serves the pages.
  std::chrono::milliseconds listingLife{5000};
  std::size_t queueLimit = 64;
  SClientRateSettings perClient;
  // Runs on the gallery's thread before each walk of the root: the tests'
  // seam; empty in the server.
  std::function<void()> beforeWalk;
};

enum class EGalleryAdmission {
  kQueued,         // the page comes through the callback
  kClientLimited,  // this client asked too often: 429
  kBusy,           // too many requests wait: 503
};

struct SGalleryAdmission {
  EGalleryAdmission outcome = EGalleryAdmission::kQueued;
  std::uint32_t retryAfterSeconds = 0;  // for the refusals
};

class CGallery {
 public:
  // Called on the gallery's thread with the page; it must not block.
  using FPageReady = std::function<void(std::shared_ptr<const std::string> page)>;

  // root, signer (null: links go unsigned) and counters (called on the
  // gallery's thread) outlive the gallery.
  CGallery(const CSourceRoot& root, const CUrlSigner* signer,
           std::function<SCounterSnapshot()> counters, SGallerySettings settings);
  ~CGallery();
  CGallery(const CGallery&) = delete;
  CGallery& operator=(const CGallery&) = delete;

  SGalleryAdmission Request(const boost::asio::ip::address& client, FPageReady ready);

  // Drops the requests still waiting (their callbacks are never called)
  // and joins the thread once the page in hand is made. Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  // The rendered listing, walked afresh when older than its life.
  // Gallery thread only.
  const SRenderedGallery& Rendered();

  const CSourceRoot& m_root;
  const CUrlSigner* const m_signer;
  const std::function<SCounterSnapshot()> m_counters;
  const SGallerySettings m_settings;
  CClientRateLimit m_clients;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<FPageReady> m_waiting;  // guarded by m_mutex
  bool m_stopping = false;           // guarded by m_mutex

  // Gallery thread only.
  std::optional<SRenderedGallery> m_rendered;
  Clock::time_point m_walkedAt;

  std::thread m_thread;  // started last, in the constructor
};

}  // namespace NImageHost
