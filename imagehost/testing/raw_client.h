// Raw loopback clients for the server tests: bytes out, whatever comes
// back, with poll-bounded waits so that a test never hangs on a server that
// misbehaves. Test programs only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <string>

namespace NImageHost {
namespace NTesting {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

struct SRawAnswer {
  unsigned status = 0;  // 0: no status line came
  bool closed = false;  // the server ended the connection
  std::string text;
};

// Waits up to timeout for the socket to be ready for events; false if not.
inline bool WaitFor(tcp::socket& socket, short events, milliseconds timeout) {
  pollfd ready{socket.native_handle(), events, 0};
  return poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads until the server closes the connection or nothing comes for the
// timeout. (Asio's blocking reads wait on past a socket's own timeout.)
inline SRawAnswer ReadAnswer(tcp::socket& socket, milliseconds timeout) {
  SRawAnswer answer;
  char chunk[4096];
  while (WaitFor(socket, POLLIN, timeout)) {
    const ssize_t got = recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (got <= 0) {
      answer.closed = got == 0 || errno == ECONNRESET;
      break;
    }
    answer.text.append(chunk, static_cast<std::size_t>(got));
  }
  if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() >= 12) {
    answer.status = static_cast<unsigned>(std::stoul(answer.text.substr(9, 3)));
  }
  return answer;
}

// Sends bytes, giving up on what the server doesn't take within the timeout.
inline void SendBytes(tcp::socket& socket, const std::string& bytes, milliseconds timeout) {
  std::size_t sent = 0;
  while (sent < bytes.size() && WaitFor(socket, POLLOUT, timeout)) {
    const ssize_t done = send(socket.native_handle(), bytes.data() + sent, bytes.size() - sent,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
    sent += done > 0 ? static_cast<std::size_t>(done) : 0;
  }
}

inline tcp::socket Connect(net::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Sends bytes on a new connection and reads the answer.
inline SRawAnswer SendRaw(std::uint16_t port, const std::string& bytes, milliseconds timeout) {
  net::io_context io;
  tcp::socket socket = Connect(io, port);
  SendBytes(socket, bytes, timeout);
  return ReadAnswer(socket, timeout);
}

inline std::string Request(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A client with a small receive buffer that sends requests (a pipeline
// of them, if asked) and never reads an answer.
struct SNonReader {
  net::io_context io;
  tcp::socket socket{io};
  SNonReader(std::uint16_t port, const std::string& target, int requests = 1) {
    socket.open(tcp::v4());
    socket.set_option(net::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string pipelined;
    for (int i = 0; i < requests; ++i) {
      pipelined += Request(target);
    }
    SendBytes(socket, pipelined, milliseconds(5000));
  }
};

}  // namespace NTesting
}  // namespace NImageHost
