#include "imagehost/image_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "imagehost/requests/access_log.h"
#include "imagehost/module_host/conversion_chain.h"
#include "imagehost/conversion/freeimage_setup.h"
#include "imagehost/module_host/host_output.h"
#include "imagehost/requests/index_page.h"
#include "imagehost/module_host/request_block.h"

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
// Targets longer than this are refused (414).
constexpr std::size_t kTargetLimit = 2048;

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

FILETIME ToFileTime(std::uint64_t count) {
  return FILETIME{static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
}

}  // namespace

class CImageServer::CSession : public std::enable_shared_from_this<CSession> {
 public:
  CSession(CImageServer& server, tcp::socket socket)
      : m_server(server), m_stream(std::move(socket)) {
    beast::error_code ec;
    // A response goes out as a header write and then body writes (the
    // module's request block makes them separately); with Nagle's algorithm
    // the body would wait for the client's delayed acknowledgement of the
    // header, some 40 ms on every response.
    m_stream.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = m_stream.socket().remote_endpoint(ec);
    m_client = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void Read() {
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    m_parser->body_limit(kBodyLimit);
    m_stream.expires_after(m_server.m_options.requestTimeout);
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

 private:
  void OnHeader(beast::error_code ec) {
    m_stream.expires_never();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::eof) {
      Close();
      return;
    }
    if (ec) {
      // Not HTTP we can answer in kind: one plain response, then close.
      CResponseChannel channel(m_stream.socket(), 11, false, false,
                               m_server.m_options.writeTimeout);
      if (ec == http::error::header_limit) {
        channel.SendText(http::status::request_header_fields_too_large,
                         "the request header is too large");
      } else if (ec == http::error::body_limit) {
        channel.SendText(http::status::payload_too_large, "the request body is too large");
      } else {
        channel.SendText(http::status::bad_request, "malformed request");
      }
      Log("-", "-", channel, {}, ECacheOutcome::kNone);
      Close();
      return;
    }
    bool keepAlive = false;
    try {
      keepAlive = Serve();
    } catch (const std::exception&) {
      keepAlive = false;
    }
    if (keepAlive) {
      Read();
    } else {
      Close();
    }
  }

  void Close() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.socket().close(ec);
  }

  void Log(std::string_view method, std::string_view target, const CResponseChannel& channel,
           std::chrono::steady_clock::time_point start, ECacheOutcome cache) {
    if (!m_server.m_options.accessLog) {
      return;
    }
    SAccessRecord record;
    record.client = m_client;
    record.method = method;
    record.target = target;
    record.status = channel.Status();
    record.bytes = channel.BodyBytes();
    record.elapsed = start == std::chrono::steady_clock::time_point{}
                         ? std::chrono::steady_clock::duration{}
                         : std::chrono::steady_clock::now() - start;
    record.cache = cache;
    WriteAccessLine(record);
  }

  // Serves the request whose header was read; true if the connection may
  // carry another.
  bool Serve() {
    const auto start = std::chrono::steady_clock::now();
    const auto& request = m_parser->get();
    const std::string method(request.method_string());
    const std::string target(request.target());
    // A body would have to be read past before the next request; none is
    // expected, so such a connection ends after its response.
    const bool hasBody = m_parser->chunked() || m_parser->content_length().value_or(0) > 0;
    const bool head = request.method() == http::verb::head;
    CResponseChannel channel(m_stream.socket(), request.version(), request.keep_alive() && !hasBody,
                             head, m_server.m_options.writeTimeout);
    const ECacheOutcome cache = Dispatch(request.method(), method, target, channel);
    if (!channel.Started()) {
      channel.SendText(http::status::internal_server_error, "no response was produced");
    }
    Log(method, target, channel, start, cache);
    return channel.KeepAlive();
  }

  ECacheOutcome Dispatch(http::verb verb, const std::string& method, const std::string& target,
                         CResponseChannel& channel) {
    if (verb != http::verb::get && verb != http::verb::head) {
      channel.SendText(http::status::method_not_allowed, "only GET and HEAD are served",
                       "GET, HEAD");
      return ECacheOutcome::kNone;
    }
    if (target.size() > kTargetLimit) {
      channel.SendText(http::status::uri_too_long, "the request target is too long");
      return ECacheOutcome::kNone;
    }
    if (target == "/") {
      const std::string page = IndexPage(m_server.m_root);
      channel.SendComplete(http::status::ok, "text/html; charset=utf-8", {}, page.data(),
                           page.size(), EResponder::kServer);
      return ECacheOutcome::kNone;
    }
    const SParsedRequest parsed = ParseImageRequest(target);
    if (!parsed.request) {
      channel.SendText(http::status::bad_request, parsed.error);
      return ECacheOutcome::kNone;
    }
    CSourceFile source;
    const ESourceError sourceError =
        m_server.m_root.Open(parsed.request->path, m_server.m_options.maxFileBytes, &source);
    if (sourceError != ESourceError::kNone) {
      std::string message;
      const http::status status = SourceErrorStatus(sourceError, &message);
      channel.SendText(status, message);
      return ECacheOutcome::kNone;
    }
    m_server.m_counters.sourcesOpened.fetch_add(1, std::memory_order_relaxed);
    return Convert(method, target, *parsed.request, source, channel);
  }

  ECacheOutcome Convert(const std::string& method, const std::string& target,
                        const SImageRequest& request, const CSourceFile& source,
                        CResponseChannel& channel) {
    SConversionJob job;
    job.request = &request;
    job.source = &source;
    job.key = CacheKeyFor(request);
    job.sourceTime = ToFileTime(source.ModificationTime());
    job.limits.maxPixels = m_server.m_options.maxPixels;
    job.limits.keepMetadata = m_server.m_options.keepMetadata;
    job.maxFileBytes = m_server.m_options.maxFileBytes;
    job.channel = &channel;
    job.conversions = &m_server.m_counters.conversions;
    CHostOutput hostOutput(channel);
    hostOutput.SetSourceTime(source.ModificationTime());
    job.hostOutput = &hostOutput;

    const std::size_t question = target.find('?');
    CRequestBlock block(channel, method, target.substr(0, question),
                        question == std::string::npos ? std::string() : target.substr(question + 1),
                        source.ResolvedPath());
    if (m_server.m_module) {
      m_server.m_module->OnConvert()(block.Get(), &job, nullptr, nullptr, &hostOutput);
    } else {
      HostConvert(block.Get(), &job, nullptr, nullptr, &hostOutput);
    }

    if (!channel.Started() && job.error != EConversionError::kNone) {
      channel.SendText(http::status::unprocessable_entity, job.message);
      return ECacheOutcome::kNone;
    }
    if (!m_server.m_module) {
      return job.converted ? ECacheOutcome::kOff : ECacheOutcome::kNone;
    }
    if (channel.Responder() == EResponder::kModule) {
      if (!job.converted) {
        m_server.m_counters.cacheHits.fetch_add(1, std::memory_order_relaxed);
        return ECacheOutcome::kHit;
      }
      return ECacheOutcome::kStored;
    }
    return job.converted ? ECacheOutcome::kMiss : ECacheOutcome::kNone;
  }

  CImageServer& m_server;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::empty_body>> m_parser;
  std::string m_client;
};

CImageServer::CImageServer(SServerOptions options)
    : m_options(std::move(options)), m_root(m_options.root), m_acceptor(m_io) {}

CImageServer::~CImageServer() {
  Stop();
}

bool CImageServer::Start(std::string* error) {
  InitialiseFreeImage();
  if (!m_root.IsValid()) {
    *error = "--root " + m_options.root + " is not a readable folder";
    return false;
  }
  if (m_options.useModule) {
    m_module = CModuleLibrary::Load(m_options.modulePath, error);
    if (!m_module) {
      return false;
    }
    m_loadedText = m_module->CallLoaded()
                       ? "Loaded: true, settings in force"
                       : "Loaded: false, its Quarvo.setting was refused; running without expiry";
  }

  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(m_options.address, ec);
  if (ec) {
    *error = "--listen " + m_options.address + " is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, m_options.port);
  m_acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    m_acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    m_acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    *error = "cannot listen on " + m_options.address + ":" + std::to_string(m_options.port) + ": " +
             ec.message();
    return false;
  }
  m_port = m_acceptor.local_endpoint().port();
  Accept();
  return true;
}

std::string CImageServer::Description() const {
  std::string text = "imagehost: listening on http://" + m_options.address + ":" +
                     std::to_string(m_port) + "/ serving " + m_root.Path() + " with " +
                     std::to_string(m_options.threads) + " threads; ";
  if (m_module) {
    text += "module " + m_module->Path() + " (ModuleID " + std::to_string(m_module->ModuleId()) +
            "; " + m_loadedText + ")";
  } else {
    text += "no module: every request is converted";
  }
  return text;
}

void CImageServer::Accept() {
  m_acceptor.async_accept(net::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !m_acceptor.is_open()) {
      return;
    }
    if (ec) {
      // Out of descriptors, most likely: wait a moment rather than spin.
      auto timer = std::make_shared<net::steady_timer>(m_io, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) {
        if (m_acceptor.is_open()) {
          Accept();
        }
      });
      return;
    }
    std::make_shared<CSession>(*this, std::move(socket))->Read();
    Accept();
  });
}

void CImageServer::RunThreads() {
  const unsigned count = std::max(1u, m_options.threads);
  for (unsigned i = 0; i < count; ++i) {
    m_threads.emplace_back([this] { m_io.run(); });
  }
}

void CImageServer::RunUntilSignal() {
  net::signal_set signals(m_io, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code, int) {
    beast::error_code ignored;
    m_acceptor.close(ignored);
    m_io.stop();
  });
  RunThreads();
  JoinThreads();
  Stop();
}

void CImageServer::JoinThreads() {
  for (std::thread& thread : m_threads) {
    thread.join();
  }
  m_threads.clear();
}

void CImageServer::Stop() {
  net::post(m_io, [this] {
    beast::error_code ignored;
    m_acceptor.close(ignored);
  });
  m_io.stop();
  JoinThreads();
  // No hook runs once the threads have ended.
  if (m_module) {
    m_module->CallUnloaded();
  }
}

}  // namespace NImageHost
