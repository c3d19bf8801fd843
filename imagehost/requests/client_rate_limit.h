// CClientRateLimit: a token bucket per client address, in a table of
// bounded size, for requests a client may make only so often (the page at
// "/"). A client has `burst` requests at once and one more every
// 1/perSecond seconds; past that it is told how long to wait.
//
// IPv4 clients are told apart by address; IPv6 ones by their /64, which
// one host or site usually holds whole. When the table is full the client
// seen longest ago is forgotten, so memory stays bounded whatever the
// number of addresses; a forgotten client starts again with a full bucket.
// Thread-safe: Take may be called from any thread.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace NImageHost {

struct SClientRateSettings {
  double burst = 10;
  double perSecond = 1;
  std::size_t maxClients = 4096;
};

class CClientRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CClientRateLimit(const SClientRateSettings& settings);
  CClientRateLimit(const CClientRateLimit&) = delete;
  CClientRateLimit& operator=(const CClientRateLimit&) = delete;

  // Takes one request from the client's bucket at now: 0 if it had one,
  // else the whole seconds (at least 1) until it will.
  std::uint32_t Take(const boost::asio::ip::address& client, Clock::time_point now);

  std::size_t ClientsKept() const;

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct SKeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct SBucket {
    Key key;
    double tokens;
    Clock::time_point updated;
  };

  static Key KeyOf(const boost::asio::ip::address& client);

  const SClientRateSettings m_settings;
  mutable std::mutex m_mutex;
  std::list<SBucket> m_recent;  // guarded by m_mutex; the client seen last first
  std::unordered_map<Key, std::list<SBucket>::iterator, SKeyHash> m_buckets;  // guarded by m_mutex
};

}  // namespace NImageHost
