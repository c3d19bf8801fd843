// CEventLoop: one thread running one event loop with its own listening
// socket (SO_REUSEPORT: the kernel spreads new connections over the loops;
// CPortLock keeps other servers out of the group) and the connections it
// accepted.
//
// A connection lives on its loop from accept to close, so nothing it holds
// is shared with another thread and no request waits on another loop.
// Everything here runs on the loop's thread except Listen (before Start)
// and the Post-based calls, which may come from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "imagehost/connections/loop_socket.h"
#include "imagehost/connections/output_credit.h"
#include "imagehost/connections/server_context.h"
#include "imagehost/requests/access_log_buffer.h"

namespace NImageHost {

class CConnection;

class CEventLoop {
 public:
  CEventLoop(SServerContext& server, unsigned index);
  ~CEventLoop();
  CEventLoop(const CEventLoop&) = delete;
  CEventLoop& operator=(const CEventLoop&) = delete;

  // Opens the loop's listening socket on endpoint, a port CPortLock holds.
  // Before Start.
  bool Listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  std::uint16_t Port() const;

  void Start();
  // Stops accepting; idle connections close, busy ones after their
  // response. Any thread.
  void BeginShutdown();
  // Closes every connection now. Any thread.
  void CloseAll();
  // Ends the loop and joins its thread. Any thread but the loop's.
  void Stop();

  // Connections open on this loop (any thread).
  std::int64_t OpenConnections() const;

  boost::asio::io_context& Io() { return m_io; }
  SServerContext& Server() { return m_server; }
  SCounterShard& Counters() { return m_counters; }
  COutputCredit& OutputCredit() { return m_credit; }
  // This loop's access-log lines; null with --access-log off. Loop thread
  // only.
  CAccessLogBuffer* AccessLog() { return m_accessLog ? &*m_accessLog : nullptr; }

  // Loop thread only: connections report their open and close.
  void Adopt(const std::shared_ptr<CConnection>& connection);
  void Forget(CConnection* connection);

 private:
  void Accept();
  void ScheduleTick();
  // The connections open now, held: what is done to each may close it,
  // which takes it out of the set.
  std::vector<std::shared_ptr<CConnection>> OpenNow() const;

  SServerContext& m_server;
  SCounterShard& m_counters;  // this loop's shard
  // Declared before the io_context and the connections: their buffers give
  // back into it as they go, the last of them when the io_context destroys
  // the handlers that held them.
  COutputCredit m_credit;
  // Written out on each tick and once the thread has ended.
  std::optional<CAccessLogBuffer> m_accessLog;  // loop thread, then Stop's caller
  boost::asio::io_context m_io;
  LoopAcceptor m_acceptor;
  boost::asio::steady_timer m_tick;
  // The connections open on this loop, for the deadline check and for
  // shutdown; each is owned by this set and by its pending operations.
  std::unordered_map<CConnection*, std::shared_ptr<CConnection>> m_connections;  // loop thread only
  bool m_shuttingDown = false;                                                   // loop thread only
  std::thread m_thread;
};

}  // namespace NImageHost
