#include "imagehost/connections/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <ostream>
#include <utility>

#include "imagehost/connections/event_loop.h"
#include "imagehost/connections/recorded_response.h"
#include "imagehost/connections/request_framing.h"

namespace NImageHost {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A request line and headers larger than this are refused (431).
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// A request announcing a larger body is refused (413); no body is read.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// The minimum rate is judged once a response has been writing this long.
constexpr auto kRateGrace = std::chrono::seconds(1);

double Seconds(CConnection::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

CConnection::CConnection(CEventLoop& loop, LoopSocket socket)
    : m_loop(loop),
      m_socket(std::move(socket)),
      m_out(m_socket.native_handle(), loop.Server().options.maxConnectionOutputBytes,
            loop.OutputCredit()),
      m_router(loop.Server(), loop.Counters(), *this) {}

CConnection::~CConnection() = default;

void CConnection::Start() {
  beast::error_code ec;
  m_socket.non_blocking(true, ec);
  // A response goes out as soon as it is whole; with Nagle's algorithm its
  // last segment would wait for the client's delayed acknowledgement.
  m_socket.set_option(tcp::no_delay(true), ec);
  CountOwn(m_loop.Counters().connectionsAccepted);
  CountOwn(m_loop.Counters().connectionsOpen, std::int64_t{1});
  ReadRequest(Clock::now());
}

const std::string& CConnection::Client() {
  if (m_client.empty()) {
    beast::error_code ec;
    const tcp::endpoint peer = m_socket.remote_endpoint(ec);
    m_client = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  return m_client;
}

net::ip::address CConnection::ClientAddress() {
  beast::error_code ec;
  const tcp::endpoint peer = m_socket.remote_endpoint(ec);
  return ec ? net::ip::address() : peer.address();
}

void CConnection::ReadRequest(Clock::time_point now) {
  m_state = EState::kReading;
  m_since = now;
  m_parser.emplace();
  m_parser->header_limit(kHeaderLimit);
  m_parser->body_limit(kBodyLimit);
  // A request already behind the last one is parsed from the buffer, the
  // parse posted, so a long pipeline doesn't nest a call per request.
  if (m_input.size() != 0) {
    net::post(m_loop.Io(), [self = shared_from_this()] { self->ParseInput(); });
    return;
  }
  ReadMore();
}

void CConnection::ReadMore() {
  // The read waits in the loop's reactor, where the socket stays registered
  // from accept to close: a pending read adds nothing to that registration
  // and tries no read while the last one found the socket drained, so
  // between a response and the next request the connection makes no system
  // call. (A wait for readability instead would modify the registration on
  // every request.) The room offered is what a header read is given
  // elsewhere: at least 512 bytes, at most 64 KiB.
  const std::size_t room = std::min<std::size_t>(
      std::max<std::size_t>(512, m_input.capacity() - m_input.size()), 64 * 1024);
  m_socket.async_read_some(m_input.prepare(room),
                           [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                             self->OnRead(ec, bytes);
                           });
}

void CConnection::OnRead(beast::error_code ec, std::size_t bytes) {
  if (m_state == EState::kClosed) {
    return;
  }
  m_input.commit(bytes);
  if (ec == net::error::eof) {
    if (!m_parser->got_some()) {
      // The client closed between requests.
      OnHeader(http::error::end_of_stream);
      return;
    }
    // Closed within a header: the parser says how it ended.
    ec = {};
    m_parser->put_eof(ec);
    OnHeader(ec ? ec : http::error::partial_message);
    return;
  }
  if (ec) {
    OnHeader(ec);
    return;
  }
  ParseInput();
}

void CConnection::ParseInput() {
  if (m_state == EState::kClosed) {
    return;
  }
  beast::error_code ec;
  m_input.consume(m_parser->put(m_input.data(), ec));
  if (ec == http::error::need_more) {
    ReadMore();
    return;
  }
  OnHeader(ec);
}

void CConnection::OnHeader(beast::error_code ec) {
  if (m_state == EState::kClosed) {
    return;
  }
  if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
      ec == net::error::connection_reset || ec == net::error::eof ||
      ec == net::error::bad_descriptor) {
    Close();
    return;
  }
  if (ec) {
    // Not HTTP we can answer in kind: one plain response, then close.
    m_method = "-";
    m_target = "-";
    m_httpVersion = 0;
    m_requestStart = {};
    m_received = std::chrono::system_clock::now();
    m_notes = {};
    m_writtenAtResponse = m_out.Written();
    m_channel.emplace(m_out, SResponseSettings{11, false, false, 0});
    if (ec == http::error::header_limit) {
      m_channel->SendText(http::status::request_header_fields_too_large,
                          "the request header is too large");
    } else if (ec == http::error::body_limit) {
      m_channel->SendText(http::status::payload_too_large, "the request body is too large");
    } else {
      m_channel->SendText(http::status::bad_request, "malformed request");
    }
    FinishResponse();
    return;
  }
  Serve();
}

void CConnection::Serve() {
  SServerContext& server = m_loop.Server();
  const auto& request = m_parser->get();
  m_requestStart = Clock::now();
  m_received = std::chrono::system_clock::now();
  m_notes = {};
  m_method.assign(request.method_string().data(), request.method_string().size());
  m_target.assign(request.target().data(), request.target().size());
  m_writtenAtResponse = m_out.Written();
  // A body would have to be read past before the next request; none is
  // expected, so such a connection ends after its response.
  const bool hasBody = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
  SResponseSettings settings;
  settings.httpVersion = request.version() == 10 ? 10 : 11;
  m_httpVersion = settings.httpVersion;
  const bool soundFraming = HasSoundFraming(request);
  settings.keepAlive = request.keep_alive() && !hasBody && soundFraming && !m_draining &&
                       !server.draining.load(std::memory_order_relaxed);
  settings.head = request.method() == http::verb::head;
  settings.maxAgeSeconds = server.options.maxAgeSeconds;
  m_channel.emplace(m_out, settings);

  if (!soundFraming) {
    m_channel->SendText(http::status::bad_request,
                        "the body's length is unclear: Transfer-Encoding must be chunked alone, in "
                        "HTTP/1.1, without Content-Length");
    FinishResponse();
    return;
  }
  SRequestHead head;
  head.verb = request.method();
  head.method = m_method;
  head.target = m_target;
  const auto since = request.find(http::field::if_modified_since);
  if (since != request.end()) {
    head.ifModifiedSince = std::string_view(since->value().data(), since->value().size());
  }
  m_accept.clear();
  for (auto [field, end] = request.equal_range(http::field::accept); field != end; ++field) {
    if (!m_accept.empty()) {
      m_accept += ',';
    }
    m_accept.append(field->value().data(), field->value().size());
  }
  head.accept = m_accept;
  if (m_router.Serve(head) == CRequestRouter::EServed::kLater) {
    m_state = EState::kWaiting;
    m_since = Clock::now();
    return;
  }
  FinishResponse();
}

LoopResumer CConnection::Resumer() {
  return [weak = weak_from_this(), &io = m_loop.Io()](std::function<void(bool)> resume) {
    net::post(io, [weak, resume = std::move(resume)] {
      const std::shared_ptr<CConnection> connection = weak.lock();
      resume(connection != nullptr);
    });
  };
}

RecordingMaker CConnection::Recorder() {
  return [limit = m_loop.Server().options.maxConnectionOutputBytes,
          settings = m_channel->Settings()]() -> std::unique_ptr<IRecording> {
    return std::make_unique<CRecordedResponse>(limit, settings);
  };
}

void CConnection::Finish() {
  if (m_state != EState::kWaiting) {
    return;
  }
  m_state = EState::kWriting;
  FinishResponse();
}

void CConnection::FinishResponse() {
  if (!m_channel->Started()) {
    m_channel->SendText(http::status::internal_server_error, "no response was produced");
  }
  SCounterShard& counters = m_loop.Counters();
  // The status last: a reader that sees a request's status sees its outcome.
  const unsigned status = m_channel->Status();
  CountOwn(counters.requestsByCache[static_cast<std::size_t>(m_notes.cache)]);
  CountOwn(counters.requestsByStatus[status < kStatusSlots ? status : 0]);
  CountOwn(counters.bodyBytesSent, m_channel->BodyBytes());
  // One reading of the clock ends the request's time and starts the
  // response's, and the next request's when the response leaves at once.
  const Clock::time_point now = Clock::now();
  Log(now);
  m_keepAfter = m_channel->KeepAlive() && !m_draining &&
                !m_loop.Server().draining.load(std::memory_order_relaxed);
  if (!m_out.Flush()) {
    Close();
    return;
  }
  m_state = EState::kWriting;
  m_since = now;
  WriteOn(now);
}

void CConnection::WriteOn(Clock::time_point now) {
  if (m_out.Pending() == 0) {
    ResponseWritten(now);
  } else if (m_out.Blocked()) {
    WaitWritable();
  } else {
    net::post(m_loop.Io(), [self = shared_from_this()] {
      if (self->m_state != EState::kWriting) {
        return;
      }
      if (!self->m_out.Flush()) {
        self->Close();
      } else {
        self->WriteOn(Clock::now());
      }
    });
  }
}

void CConnection::WaitWritable() {
  m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (self->m_state != EState::kWriting) {
      return;
    }
    if (ec || !self->m_out.Flush()) {
      self->Close();
    } else {
      self->WriteOn(Clock::now());
    }
  });
}

void CConnection::ResponseWritten(Clock::time_point now) {
  m_out.ReleaseReservation();
  m_channel.reset();
  if (m_keepAfter) {
    ReadRequest(now);
  } else {
    Close();
  }
}

void CConnection::Tick(Clock::time_point now) {
  const SServerOptions& options = m_loop.Server().options;
  const auto elapsed = now - m_since;
  switch (m_state) {
    case EState::kReading:
      if (elapsed > options.requestTimeout) {
        Close();
      }
      break;
    case EState::kWaiting:
      if (elapsed > options.conversionWait) {
        // The answer, when it comes, is no longer this request's.
        m_router.Abandon();
        m_state = EState::kWriting;
        m_channel->SendText(http::status::service_unavailable,
                            "the answer was not ready in time; try again shortly",
                            "Retry-After: 5\r\n");
        FinishResponse();
      }
      break;
    case EState::kWriting: {
      if (elapsed > options.responseTimeout) {
        Drop("the response did not finish within " +
                 std::to_string(options.responseTimeout.count() / 1000) + " s",
             true);
        break;
      }
      if (elapsed < kRateGrace) {
        break;
      }
      const std::uint64_t delivered = m_out.Delivered();
      const std::uint64_t ours =
          delivered > m_writtenAtResponse ? delivered - m_writtenAtResponse : 0;
      const double rate = static_cast<double>(ours) / Seconds(elapsed);
      if (rate < static_cast<double>(options.minRate)) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "the client took the response at %.0f bytes/s over %.0f s, below the "
                      "minimum of %llu",
                      rate, Seconds(elapsed), static_cast<unsigned long long>(options.minRate));
        Drop(text, true);
      }
      break;
    }
    case EState::kClosed:
      break;
  }
}

void CConnection::Drain() {
  m_draining = true;
  if (m_state == EState::kReading) {
    Close();
  }
}

void CConnection::Drop(const std::string& reason, bool slow) {
  if (slow) {
    CountOwn(m_loop.Counters().connectionsDroppedSlow);
  }
  std::fprintf(stderr, "imagehost: closed the connection of %s (\"%s %s\"): %s\n", Client().c_str(),
               m_method.c_str(), m_target.substr(0, 200).c_str(), reason.c_str());
  Close();
}

void CConnection::Close() {
  if (m_state == EState::kClosed) {
    return;
  }
  if (m_state == EState::kWaiting) {
    m_router.Abandon();
  }
  m_state = EState::kClosed;
  beast::error_code ec;
  m_socket.shutdown(tcp::socket::shutdown_send, ec);
  m_socket.close(ec);
  m_out.ReleaseReservation();
  m_channel.reset();
  CountOwn(m_loop.Counters().connectionsOpen, std::int64_t{-1});
  m_loop.Forget(this);
}

void CConnection::Log(Clock::time_point now) {
  CAccessLogBuffer* log = m_loop.AccessLog();
  if (log == nullptr) {
    return;
  }
  SAccessRecord record;
  // Client() is "address:port"; the log names the address alone.
  const std::string_view client = Client();
  record.client = client.substr(0, client.rfind(':'));
  record.method = m_method;
  record.target = m_target;
  record.httpVersion = m_httpVersion;
  if (m_httpVersion != 0) {
    const auto& request = m_parser->get();
    const auto field = [&request](http::field name) {
      const auto found = request.find(name);
      return found == request.end()
                 ? std::string_view()
                 : std::string_view(found->value().data(), found->value().size());
    };
    record.referer = field(http::field::referer);
    record.userAgent = field(http::field::user_agent);
  }
  record.received = m_received;
  record.status = m_channel->Status();
  record.bytes = m_channel->BodyBytes();
  record.cache = m_notes.cache;
  record.waited = m_notes.waited;
  record.conversion = m_notes.conversion;
  record.total = m_requestStart == Clock::time_point{} ? Clock::duration{} : now - m_requestStart;
  log->Add(record);
}

}  // namespace NImageHost
