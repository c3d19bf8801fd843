/*
 * Keeps a token bucket per client key, holding the buckets in a list ordered from most to least
 * recently seen, with a hash map from key to list node so that both lookup and eviction of the
 * oldest client need no scan. Take turns the address into a 16-byte key and, under the mutex,
 * finds or creates the bucket and moves it to the front. It then refills the bucket for the time
 * that has passed, and either takes one token or returns the wait.
 */
#include "imagehost/requests/client_rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NImageHost {

std::size_t CClientRateLimit::SKeyHash::operator()(const Key& key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.data(), sizeof(high));
  std::memcpy(&low, key.data() + sizeof(high), sizeof(low));
  // Both 8-byte halves feed the hash, so keys that differ only in the low half still hash apart.
  return std::hash<std::uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

CClientRateLimit::CClientRateLimit(const SClientRateSettings& settings) : m_settings(settings) {}

CClientRateLimit::Key CClientRateLimit::KeyOf(const boost::asio::ip::address& client) {
  if (client.is_v4()) {
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, client.to_v4()).to_bytes();
  }
  Key key = client.to_v6().to_bytes();
  if (!client.to_v6().is_v4_mapped()) {
    // Bytes 8 to 15 are zeroed to keep only the /64, so 2001:db8:1:2::1 and 2001:db8:1:2:ffff::9
    // get the same key.
    std::fill(key.begin() + 8, key.end(), std::uint8_t{0});
  }
  return key;
}

std::uint32_t CClientRateLimit::Take(const boost::asio::ip::address& client,
                                     Clock::time_point now) {
  const Key key = KeyOf(client);
  const std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_buckets.find(key);
  if (found == m_buckets.end()) {
    // The least recent client is evicted before the insert. Taking the max with 1 means a
    // maxClients of 0 still keeps one bucket.
    if (m_buckets.size() >= std::max<std::size_t>(1, m_settings.maxClients)) {
      m_buckets.erase(m_recent.back().key);
      m_recent.pop_back();
    }
    m_recent.push_front(SBucket{key, m_settings.burst, now});
    found = m_buckets.emplace(key, m_recent.begin()).first;
  } else {
    m_recent.splice(m_recent.begin(), m_recent, found->second);
  }
  SBucket& bucket = *found->second;
  // With perSecond 0.5 and 0 tokens, 1.5 s later this yields 0.75 tokens. A clock that stands
  // still or steps back refills nothing.
  if (now > bucket.updated) {
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(m_settings.burst, bucket.tokens + seconds * m_settings.perSecond);
    bucket.updated = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return 0;
  }
  // With 0.75 tokens and perSecond 0.5, the wait is 0.25 / 0.5 = 0.5 s, which rounds up to 1.
  const double wait = (1 - bucket.tokens) / m_settings.perSecond;
  return static_cast<std::uint32_t>(std::max(1.0, std::ceil(wait)));
}

std::size_t CClientRateLimit::ClientsKept() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_buckets.size();
}

}  // namespace NImageHost
