#include "imagehost/connections/event_loop.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <vector>

#include "imagehost/connections/connection.h"

namespace NImageHost {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Deadlines (request, conversion wait, response rate and time) are checked
// this often.
constexpr auto kTickPeriod = std::chrono::seconds(1);

// Only the loop's thread touches its sockets and timers (others only post
// to it), so the reactor needs no locking for I/O; the scheduler keeps its
// lock for those posts.
constexpr int kOneThread = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;

// A loop borrows credit from the output budget in chunks of at most 4 MiB,
// and of no more than a sixteenth of the budget per loop, so that idle
// credit never keeps much of a small budget from the other loops.
std::uint64_t CreditChunk(const SServerContext& server) {
  return std::min<std::uint64_t>(4u << 20,
                                 server.options.maxOutputBytes / (16 * server.options.threads));
}

}  // namespace

CEventLoop::CEventLoop(SServerContext& server, unsigned index)
    : m_server(server),
      m_counters(server.counters.Shard(index)),
      m_credit(server.outputBudget, CreditChunk(server), m_counters.outputCreditIdle),
      m_io(kOneThread),
      m_acceptor(m_io.get_executor()),
      m_tick(m_io) {
  if (server.accessLog != nullptr) {
    m_accessLog.emplace(*server.accessLog);
  }
}

CEventLoop::~CEventLoop() {
  Stop();
}

bool CEventLoop::Listen(const tcp::endpoint& endpoint, std::string* error) {
  boost::system::error_code ec;
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    const int on = 1;
    if (setsockopt(m_acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
  }
  if (!ec) {
    m_acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    m_acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

std::uint16_t CEventLoop::Port() const {
  boost::system::error_code ec;
  return m_acceptor.local_endpoint(ec).port();
}

void CEventLoop::Start() {
  Accept();
  ScheduleTick();
  m_thread = std::thread([this] { m_io.run(); });
}

std::int64_t CEventLoop::OpenConnections() const {
  return m_counters.connectionsOpen.load(std::memory_order_relaxed);
}

void CEventLoop::Adopt(const std::shared_ptr<CConnection>& connection) {
  m_connections.emplace(connection.get(), connection);
}

void CEventLoop::Forget(CConnection* connection) {
  m_connections.erase(connection);
}

std::vector<std::shared_ptr<CConnection>> CEventLoop::OpenNow() const {
  std::vector<std::shared_ptr<CConnection>> open;
  open.reserve(m_connections.size());
  for (const auto& entry : m_connections) {
    open.push_back(entry.second);
  }
  return open;
}

void CEventLoop::Accept() {
  m_acceptor.async_accept([this](boost::system::error_code ec, LoopSocket socket) {
    if (m_shuttingDown || !m_acceptor.is_open()) {
      return;
    }
    if (ec) {
      // Out of descriptors, most likely: wait a moment rather than spin.
      auto timer = std::make_shared<net::steady_timer>(m_io, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (!m_shuttingDown && m_acceptor.is_open()) {
          Accept();
        }
      });
      return;
    }
    auto connection = std::make_shared<CConnection>(*this, std::move(socket));
    Adopt(connection);
    connection->Start();
    Accept();
  });
}

void CEventLoop::ScheduleTick() {
  m_tick.expires_after(kTickPeriod);
  m_tick.async_wait([this](boost::system::error_code ec) {
    if (ec) {
      return;
    }
    const auto now = CConnection::Clock::now();
    for (const auto& connection : OpenNow()) {
      connection->Tick(now);
    }
    if (m_accessLog) {
      m_accessLog->Flush();
    }
    ScheduleTick();
  });
}

void CEventLoop::BeginShutdown() {
  net::post(m_io, [this] {
    m_shuttingDown = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    for (const auto& connection : OpenNow()) {
      connection->Drain();
    }
  });
}

void CEventLoop::CloseAll() {
  net::post(m_io, [this] {
    m_shuttingDown = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_tick.cancel();
    for (const auto& connection : OpenNow()) {
      connection->Close();
    }
  });
}

void CEventLoop::Stop() {
  if (!m_thread.joinable()) {
    return;
  }
  CloseAll();
  // Once every connection has closed, its handlers run out; stop() then only
  // ends what is left (conversion outcomes nobody waits for).
  net::post(m_io, [this] { m_io.stop(); });
  m_thread.join();
  if (m_accessLog) {
    m_accessLog->Flush();
  }
}

}  // namespace NImageHost
