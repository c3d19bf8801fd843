// CResponseChannel: the one response to one request, written synchronously
// on the connection's socket.
//
// Both the module (through the request block) and the host's output object
// write through it. It keeps HTTP framing sound on a keep-alive connection:
// one header, then exactly the body bytes the header announced (none for
// HEAD); a response that breaks this ends the connection. Serves one thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace NImageHost {

enum class EResponder { kNobody, kModule, kHost, kServer };

class CResponseChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // socket: connected, and no asynchronous operation runs on it while the
  // channel writes. Each write must finish within writeTimeout.
  CResponseChannel(boost::asio::ip::tcp::socket& socket, unsigned httpVersion, bool keepAlive,
                   bool head, Clock::duration writeTimeout);

  // The module's status line text ("200 OK") and header block (lines ended
  // by "\r\n", then an empty line). False, with nothing sent, if a header
  // was already sent or the block is not a valid header.
  bool SendModuleHeader(std::string_view status, std::string_view headerBlock);

  // Body bytes after a header. Bytes past the announced length, or any for
  // HEAD, are refused.
  bool SendBody(const void* data, std::size_t size);

  // A whole response: status, the given Content-Type, Last-Modified if not
  // empty, and the body (or only its length, for HEAD).
  bool SendComplete(boost::beast::http::status status, std::string_view contentType,
                    std::string_view lastModified, const void* body, std::size_t size,
                    EResponder responder);

  // A whole plain-text response with message as its body.
  bool SendText(boost::beast::http::status status, std::string_view message,
                std::string_view allow = {});

  bool Started() const { return m_responder != EResponder::kNobody; }
  EResponder Responder() const { return m_responder; }
  unsigned Status() const { return m_status; }
  std::uint64_t BodyBytes() const { return m_bodySent; }
  // Whether the connection may carry another request.
  bool KeepAlive() const;

 private:
  bool SendHeader(boost::beast::http::response<boost::beast::http::empty_body>& header,
                  std::uint64_t bodyLength, EResponder responder);
  bool Write(const void* data, std::size_t size);

  boost::asio::ip::tcp::socket& m_socket;
  unsigned m_version;
  bool m_keepAlive;
  bool m_head;
  Clock::duration m_writeTimeout;
  EResponder m_responder = EResponder::kNobody;
  unsigned m_status = 0;
  std::uint64_t m_bodyExpected = 0;
  std::uint64_t m_bodySent = 0;
  bool m_broken = false;  // a write failed or the framing can't be trusted
};

}  // namespace NImageHost
