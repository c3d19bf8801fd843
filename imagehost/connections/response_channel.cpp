#include "imagehost/connections/response_channel.h"

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

namespace NImageHost {
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::beast::error_code;

namespace {

// A synchronous write stream over a socket in non-blocking mode that gives
// up when a write makes no progress for the timeout, so that a client that
// stops reading can't hold a worker thread for ever.
class CDeadlineWriter {
 public:
  CDeadlineWriter(net::ip::tcp::socket& socket, CResponseChannel::Clock::duration timeout)
      : m_socket(socket), m_timeout(timeout) {}

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    const auto deadline = CResponseChannel::Clock::now() + m_timeout;
    for (;;) {
      const std::size_t written = m_socket.write_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) {
        return written;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - CResponseChannel::Clock::now());
      if (left.count() <= 0) {
        ec = net::error::timed_out;
        return 0;
      }
      pollfd ready{m_socket.native_handle(), POLLOUT, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const std::size_t written = write_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return written;
  }

 private:
  net::ip::tcp::socket& m_socket;
  CResponseChannel::Clock::duration m_timeout;
};

}  // namespace

CResponseChannel::CResponseChannel(net::ip::tcp::socket& socket, unsigned httpVersion,
                                   bool keepAlive, bool head, Clock::duration writeTimeout)
    : m_socket(socket),
      m_version(httpVersion),
      m_keepAlive(keepAlive),
      m_head(head),
      m_writeTimeout(writeTimeout) {}

bool CResponseChannel::KeepAlive() const {
  return m_keepAlive && !m_broken && Started() && m_bodySent == m_bodyExpected;
}

bool CResponseChannel::Write(const void* data, std::size_t size) {
  error_code ec;
  m_socket.non_blocking(true, ec);
  CDeadlineWriter writer(m_socket, m_writeTimeout);
  if (!ec) {
    net::write(writer, net::buffer(data, size), ec);
  }
  if (ec) {
    m_broken = true;
    return false;
  }
  return true;
}

bool CResponseChannel::SendHeader(http::response<http::empty_body>& header,
                                  std::uint64_t bodyLength, EResponder responder) {
  header.version(m_version);
  header.set(http::field::server, "imagehost");
  header.keep_alive(m_keepAlive);
  m_responder = responder;
  m_status = header.result_int();
  m_bodyExpected = m_head ? 0 : bodyLength;
  http::response_serializer<http::empty_body> serializer(header);
  error_code ec;
  m_socket.non_blocking(true, ec);
  CDeadlineWriter writer(m_socket, m_writeTimeout);
  if (!ec) {
    http::write_header(writer, serializer, ec);
  }
  if (ec) {
    m_broken = true;
    return false;
  }
  return true;
}

bool CResponseChannel::SendModuleHeader(std::string_view status, std::string_view headerBlock) {
  if (Started()) {
    return false;
  }
  // The module's text is read with the same parser as any response, so that
  // only a well-formed header with a known length reaches the client.
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\n";
  text += headerBlock;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  parser.eager(false);
  error_code ec;
  parser.put(net::buffer(text), ec);
  // Only a length frames the body here; chunked framing is not the module's.
  if ((ec && ec != http::error::need_more) || !parser.is_header_done() || parser.chunked()) {
    return false;
  }
  if (!parser.content_length()) {
    // Without a length the body could only end with the connection.
    m_keepAlive = false;
  }
  const auto& parsed = parser.get();
  http::response<http::empty_body> header(parsed.result(), m_version);
  header.reason(parsed.reason());
  for (const auto& field : parsed) {
    if (field.name() != http::field::connection && field.name() != http::field::keep_alive) {
      header.insert(field.name_string(), field.value());
    }
  }
  return SendHeader(header, parser.content_length().value_or(0), EResponder::kModule);
}

bool CResponseChannel::SendBody(const void* data, std::size_t size) {
  if (!Started() || m_broken || size > m_bodyExpected - m_bodySent) {
    m_broken = true;
    return false;
  }
  if (!Write(data, size)) {
    return false;
  }
  m_bodySent += size;
  return true;
}

bool CResponseChannel::SendComplete(http::status status, std::string_view contentType,
                                    std::string_view lastModified, const void* body,
                                    std::size_t size, EResponder responder) {
  if (Started()) {
    return false;
  }
  http::response<http::empty_body> header(status, m_version);
  header.set(http::field::content_type, std::string(contentType));
  header.content_length(size);
  if (!lastModified.empty()) {
    header.set(http::field::last_modified, std::string(lastModified));
  }
  if (!SendHeader(header, size, responder)) {
    return false;
  }
  return m_head || size == 0 || SendBody(body, size);
}

bool CResponseChannel::SendText(http::status status, std::string_view message,
                                std::string_view allow) {
  if (Started()) {
    return false;
  }
  std::string body(message);
  body += '\n';
  http::response<http::empty_body> header(status, m_version);
  header.set(http::field::content_type, "text/plain; charset=utf-8");
  header.content_length(body.size());
  if (!allow.empty()) {
    header.set(http::field::allow, std::string(allow));
  }
  if (!SendHeader(header, body.size(), EResponder::kServer)) {
    return false;
  }
  return m_head || SendBody(body.data(), body.size());
}

}  // namespace NImageHost
