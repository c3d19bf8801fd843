// CPortLock: makes a second server on an address and port fail at start
// with "address already in use", while the loops of one server still share
// the port through SO_REUSEPORT (which would otherwise let any process of
// the same user join the group and take part of the connections).
//
// Two checks, both before the loops bind:
//  - a probe bound without SO_REUSEPORT: it fails if anything listens on
//    the port already, a server of this kind included;
//  - a lock on the address and port, an abstract Unix socket name that the
//    kernel frees when the process ends however it ends, so that two
//    servers starting at the same moment can't both pass the probe.
// The lock is held for the object's life. Start-up thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "imagehost/workers/unique_fd.h"

namespace NImageHost {

class CPortLock {
 public:
  // endpoint: port 0 is given a free port, which Endpoint() then names.
  // None, with error set, if the address is in use or can't be bound.
  static std::optional<CPortLock> Acquire(boost::asio::ip::tcp::endpoint endpoint,
                                          std::string* error);

  const boost::asio::ip::tcp::endpoint& Endpoint() const { return m_endpoint; }

 private:
  // Acquire for one probe of endpoint; *taken says whether another server
  // held the port's lock.
  static std::optional<CPortLock> AcquireProbed(boost::asio::ip::tcp::endpoint endpoint,
                                                std::string* error, bool* taken);

  CPortLock(CUniqueFd lock, boost::asio::ip::tcp::endpoint endpoint)
      : m_lock(std::move(lock)), m_endpoint(endpoint) {}

  CUniqueFd m_lock;
  boost::asio::ip::tcp::endpoint m_endpoint;
};

}  // namespace NImageHost
