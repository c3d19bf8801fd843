#include "imagehost/connections/connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <ostream>
#include <utility>

#include "imagehost/connections/event_loop.h"
#include "imagehost/connections/request_framing.h"
#include "imagehost/http_date.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/jobs/conversion_task.h"
#include "imagehost/module_host/chain_pass.h"
#include "imagehost/requests/index_page.h"
#include "imagehost/requests/metrics_page.h"
#include "imagehost/requests/request_route.h"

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

http::status SourceErrorStatus(ESourceError error, std::string* message) {
  switch (error) {
    case ESourceError::kNotFound:
    case ESourceError::kNotAFile:
      *message = "no such image";
      return http::status::not_found;
    case ESourceError::kOutside:
      *message = "the path leads outside the served folder";
      return http::status::forbidden;
    case ESourceError::kTooLarge:
      *message = "the source file is larger than this server reads";
      return http::status::unprocessable_entity;
    case ESourceError::kUnreadable:
    case ESourceError::kNone:
      break;
  }
  *message = "the image can't be read";
  return http::status::forbidden;
}

double Seconds(CConnection::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

CConnection::CConnection(CEventLoop& loop, tcp::socket socket)
    : m_loop(loop),
      m_socket(std::move(socket)),
      m_out(m_socket.native_handle(), loop.Server().options.maxConnectionOutputBytes,
            loop.OutputCredit()) {}

CConnection::~CConnection() = default;

void CConnection::Start() {
  beast::error_code ec;
  m_socket.non_blocking(true, ec);
  // A response goes out as soon as it is whole; with Nagle's algorithm its
  // last segment would wait for the client's delayed acknowledgement.
  m_socket.set_option(tcp::no_delay(true), ec);
  CountOwn(m_loop.Counters().connectionsAccepted);
  CountOwn(m_loop.Counters().connectionsOpen, std::int64_t{1});
  ReadRequest();
}

const std::string& CConnection::Client() {
  if (m_client.empty()) {
    beast::error_code ec;
    const tcp::endpoint peer = m_socket.remote_endpoint(ec);
    m_client = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  return m_client;
}

void CConnection::ReadRequest() {
  m_state = EState::kReading;
  m_since = Clock::now();
  m_parser.emplace();
  m_parser->header_limit(kHeaderLimit);
  m_parser->body_limit(kBodyLimit);
  if (m_input.size() != 0) {
    // A request came behind the last one; posted, so that a long pipeline
    // doesn't nest a call per request.
    net::post(m_loop.Io(), [self = shared_from_this()] { self->ReadAvailable(); });
    return;
  }
  // Waiting for readiness first spares the read that would find nothing
  // between a response and the client's next request.
  m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->m_state != EState::kReading) {
      return;
    }
    if (ec) {
      self->OnHeader(ec);
    } else {
      self->ReadAvailable();
    }
  });
}

void CConnection::ReadAvailable() {
  if (m_state != EState::kReading) {
    return;
  }
  // The socket is non-blocking: this reads what has come and parses it.
  beast::error_code ec;
  http::read_header(m_socket, m_input, *m_parser, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    // Part of a request: the parser keeps its place and the rest comes
    // asynchronously.
    http::async_read_header(m_socket, m_input, *m_parser,
                            [self = shared_from_this()](beast::error_code later, std::size_t) {
                              self->OnHeader(later);
                            });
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
    m_conversionTime.reset();
    m_cache = ECacheOutcome::kNone;
    m_waited = EConversionWait::kNone;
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
  m_conversionTime.reset();
  m_method.assign(request.method_string().data(), request.method_string().size());
  m_target.assign(request.target().data(), request.target().size());
  m_cache = ECacheOutcome::kNone;
  m_waited = EConversionWait::kNone;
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
  SRoute route = RouteRequest(request.method(), m_target);
  switch (route.kind) {
    case ERouteKind::kError:
      m_channel->SendText(route.status, route.message, route.extraFields);
      break;
    case ERouteKind::kIndex:
      if (StartIndexPage()) {
        return;  // answered when the page is made
      }
      m_channel->SendText(http::status::service_unavailable,
                          "the server is busy converting images; try again shortly",
                          "Retry-After: 1\r\n");
      break;
    case ERouteKind::kMetrics: {
      QuarvoCacheStatistics module{};
      const bool haveModule = server.module != nullptr && server.module->Statistics(&module);
      const std::string text =
          MetricsText(Snapshot(server), server.metricsInfo, haveModule ? &module : nullptr);
      m_channel->SendComplete(http::status::ok, kMetricsContentType, {}, text.data(), text.size(),
                              EResponder::kServer);
      break;
    }
    case ERouteKind::kImage:
      if (!ServeImage(route)) {
        return;  // answered when its conversion is done
      }
      break;
  }
  FinishResponse();
}

bool CConnection::ServeImage(SRoute& route) {
  SServerContext& server = m_loop.Server();
  CSourceFile source;
  const ESourceError sourceError =
      server.root.Open(route.image->path, server.options.maxFileBytes, &source);
  if (sourceError != ESourceError::kNone) {
    std::string message;
    const http::status status = SourceErrorStatus(sourceError, &message);
    m_channel->SendText(status, message);
    return true;
  }
  CountOwn(m_loop.Counters().sourcesOpened);
  const std::uint64_t modified = source.ModificationTime();

  // A client's copy as new as the source (to the second Last-Modified
  // carries) needs no conversion and no cache lookup.
  const auto& request = m_parser->get();
  const auto since = request.find(http::field::if_modified_since);
  if (since != request.end() &&
      NotModifiedSince(modified, std::string_view(since->value().data(), since->value().size()))) {
    m_channel->SendNotModified(HttpDate(modified));
    return true;
  }

  const std::size_t question = m_target.find('?');
  SChainRequest& chain = m_pending.request;
  chain.method = m_method;
  chain.path = m_target.substr(0, question);
  chain.query = question == std::string::npos ? std::string() : m_target.substr(question + 1);
  chain.key = FlightKey(CacheKeyFor(*route.image), modified);
  chain.translatedPath = source.TranslatedPath();

  bool needsConversion = false;
  m_cache = RunChain(nullptr, &needsConversion);
  if (!needsConversion) {
    return true;
  }

  // A miss: wait for the conversion of this key and source time, starting
  // it if nobody has.
  m_pending.generation = ++m_generation;
  m_state = EState::kConverting;
  m_since = Clock::now();
  CountOwn(m_loop.Counters().requestsWaitingForConversion, std::int64_t{1});
  const std::weak_ptr<CConnection> weak = weak_from_this();
  net::io_context& io = m_loop.Io();
  CConversionFlights& flights = server.flights;
  const std::uint64_t generation = m_pending.generation;
  const FlightKey key = m_pending.request.key;
  const auto role = flights.Join(
      key, [weak, &io, &flights, generation, key](const Outcome& outcome, FlightId flight) {
        net::post(io, [weak, &flights, generation, key, outcome, flight] {
          if (const auto connection = weak.lock()) {
            connection->OnConversion(generation, outcome, key, flight);
          } else {
            flights.Done(key, flight);
          }
        });
      });
  if (role == CConversionFlights::ERole::kFollower) {
    m_waited = EConversionWait::kShared;
    return false;
  }
  m_waited = EConversionWait::kOwn;
  auto owned = std::make_shared<CSourceFile>(std::move(source));
  const SConversionServices services{server.options, server.flights, server.workers,
                                     server.counters};
  auto submitted =
      server.pool.Submit([services, key, image = *route.image, owned](unsigned thread) {
        RunConversionTask(services, thread, key, image, *owned);
      });
  if (!submitted) {
    auto refused = std::make_shared<SConversionOutcome>();
    refused->refused = true;
    flights.Complete(key, std::move(refused));
  }
  return false;
}

bool CConnection::StartIndexPage() {
  SServerContext& server = m_loop.Server();
  const std::uint64_t generation = ++m_generation;
  const std::weak_ptr<CConnection> weak = weak_from_this();
  net::io_context& io = m_loop.Io();
  const bool submitted =
      server.pool.Submit([&server, &io, weak, generation, counters = Snapshot(server)](unsigned) {
        auto page = std::make_shared<const std::string>(IndexPage(server.root, counters));
        net::post(io, [weak, generation, page] {
          if (const auto connection = weak.lock()) {
            connection->OnIndexPage(generation, *page);
          }
        });
      });
  if (submitted) {
    m_pending.generation = generation;
    m_state = EState::kListing;
    m_since = Clock::now();
  }
  return submitted;
}

void CConnection::OnIndexPage(std::uint64_t generation, const std::string& page) {
  if (m_state != EState::kListing || generation != m_pending.generation) {
    return;
  }
  m_state = EState::kWriting;
  m_channel->SendComplete(http::status::ok, "text/html; charset=utf-8", {}, page.data(),
                          page.size(), EResponder::kServer);
  FinishResponse();
}

void CConnection::OnConversion(std::uint64_t generation, const Outcome& outcome,
                               const FlightKey& key, FlightId flight) {
  CConversionFlights& flights = m_loop.Server().flights;
  if (m_state != EState::kConverting || generation != m_pending.generation) {
    // No longer this connection's request (it timed out, or the connection
    // moved on): the outcome is only given back.
    flights.Done(key, flight);
    return;
  }
  CountOwn(m_loop.Counters().requestsWaitingForConversion, std::int64_t{-1});
  m_state = EState::kWriting;
  // The flight keeps its outcome until its waiters are done so that a
  // request missing the cache just before the image is stored still takes
  // it. Without a module nothing is stored: the flight ends as the outcome
  // is taken, and a request sent after this answer converts afresh.
  const bool bridgeToTheCache = m_loop.Server().module != nullptr;
  if (!bridgeToTheCache) {
    flights.Done(key, flight);
  }
  if (outcome->refused) {
    // Refused at once: the request waited for nothing.
    m_waited = EConversionWait::kNone;
    CountOwn(m_loop.Counters().conversionsRefused);
    m_channel->SendText(http::status::service_unavailable,
                        "the server is busy converting other images; try again shortly",
                        "Retry-After: 1\r\n");
  } else if (outcome->retryLater) {
    m_channel->SendText(http::status::service_unavailable, outcome->message, "Retry-After: 5\r\n");
  } else {
    if (m_waited == EConversionWait::kShared) {
      CountOwn(m_loop.Counters().conversionsShared);
    }
    m_conversionTime = outcome->took;
    bool unused = false;
    m_cache = RunChain(outcome.get(), &unused);
  }
  if (bridgeToTheCache) {
    flights.Done(key, flight);
  }
  FinishResponse();
}

ECacheOutcome CConnection::RunChain(const SConversionOutcome* outcome, bool* needsConversion) {
  CModuleLibrary* module = m_loop.Server().module;
  CResponseChannel& channel = *m_channel;
  const SChainPass pass = RunChainPass(module, m_pending.request, channel, outcome);
  *needsConversion = false;
  if (!channel.Started() && channel.Refusal() != COutputBuffer::EReserve::kOk) {
    // The answer is there but can't be held for this client now.
    CountOwn(m_loop.Counters().responsesRefusedForOutput);
    if (channel.Refusal() == COutputBuffer::EReserve::kOverServerLimit) {
      channel.SendText(http::status::service_unavailable,
                       "the server holds too many unsent responses; try again shortly",
                       "Retry-After: 1\r\n");
    } else {
      channel.SendText(http::status::service_unavailable,
                       "the response is larger than this server holds for one client");
    }
    return ECacheOutcome::kNone;
  }
  if (pass.needsConversion) {
    *needsConversion = true;
    return ECacheOutcome::kNone;
  }
  if (!channel.Started() && pass.error != EConversionError::kNone) {
    channel.SendText(pass.error == EConversionError::kUnsupportedFormat
                         ? http::status::unsupported_media_type
                         : http::status::unprocessable_entity,
                     pass.message);
    return ECacheOutcome::kNone;
  }
  const bool converted = outcome != nullptr;
  if (module == nullptr) {
    return converted ? ECacheOutcome::kOff : ECacheOutcome::kNone;
  }
  if (channel.Responder() == EResponder::kModule) {
    return converted ? ECacheOutcome::kStored : ECacheOutcome::kHit;
  }
  return converted ? ECacheOutcome::kMiss : ECacheOutcome::kNone;
}

void CConnection::FinishResponse() {
  if (!m_channel->Started()) {
    m_channel->SendText(http::status::internal_server_error, "no response was produced");
  }
  SCounterShard& counters = m_loop.Counters();
  // The status last: a reader that sees a request's status sees its outcome.
  const unsigned status = m_channel->Status();
  CountOwn(counters.requestsByCache[static_cast<std::size_t>(m_cache)]);
  CountOwn(counters.requestsByStatus[status < kStatusSlots ? status : 0]);
  CountOwn(counters.bodyBytesSent, m_channel->BodyBytes());
  Log(m_cache);
  m_keepAfter = m_channel->KeepAlive() && !m_draining &&
                !m_loop.Server().draining.load(std::memory_order_relaxed);
  if (!m_out.Flush()) {
    Close();
    return;
  }
  if (m_out.Pending() == 0) {
    ResponseWritten();
    return;
  }
  m_state = EState::kWriting;
  m_since = Clock::now();
  WaitWritable();
}

void CConnection::WaitWritable() {
  m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (self->m_state != EState::kWriting) {
      return;
    }
    if (ec || !self->m_out.Flush()) {
      self->Close();
    } else if (self->m_out.Pending() == 0) {
      self->ResponseWritten();
    } else {
      self->WaitWritable();
    }
  });
}

void CConnection::ResponseWritten() {
  m_out.ReleaseReservation();
  m_channel.reset();
  if (m_keepAfter) {
    ReadRequest();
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
    case EState::kConverting:
    case EState::kListing:
      if (elapsed > options.conversionWait) {
        // The outcome, when it comes, is no longer this request's.
        m_pending.generation = 0;
        if (m_state == EState::kConverting) {
          CountOwn(m_loop.Counters().requestsWaitingForConversion, std::int64_t{-1});
        }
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
  if (m_state == EState::kConverting) {
    m_pending.generation = 0;
    CountOwn(m_loop.Counters().requestsWaitingForConversion, std::int64_t{-1});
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

void CConnection::Log(ECacheOutcome cache) {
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
  record.cache = cache;
  record.waited = m_waited;
  record.conversion = m_conversionTime;
  record.total =
      m_requestStart == Clock::time_point{} ? Clock::duration{} : Clock::now() - m_requestStart;
  log->Add(record);
}

}  // namespace NImageHost
