// CConnection: one client connection, on its event loop's thread from
// accept to close: the HTTP/1.1 transport.
//
// It reads a request's header, checks its framing and hands it to its
// router (requests/), which answers through the connection as its
// IExchange, at once or later (a conversion, the page at "/"): then the
// connection waits within --conversion-wait while the loop serves others.
// Responses go out through the connection's output buffer, never waiting
// for the client; a response that drains below the minimum rate or past
// the total time ends the connection. One request at a time: the next is
// read once the last response has been handed to the kernel.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "imagehost/connections/loop_socket.h"
#include "imagehost/connections/output_buffer.h"
#include "imagehost/connections/response_channel.h"
#include "imagehost/requests/exchange.h"
#include "imagehost/requests/request_router.h"

namespace NImageHost {

class CEventLoop;

class CConnection final : public std::enable_shared_from_this<CConnection>, private IExchange {
 public:
  using Clock = std::chrono::steady_clock;

  CConnection(CEventLoop& loop, LoopSocket socket);
  ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  void Start();
  // Once a second: ends what has passed its deadline.
  void Tick(Clock::time_point now);
  // Shutting down: closes now if idle, else after the response in progress.
  void Drain();
  void Close();

 private:
  // kWaiting: a handler answers later.
  enum class EState { kReading, kWaiting, kWriting, kClosed };

  // IExchange.
  IResponse& Response() override { return *m_channel; }
  SHandlingNotes& Notes() override { return m_notes; }
  LoopResumer Resumer() override;
  RecordingMaker Recorder() override;
  boost::asio::ip::address ClientAddress() override;
  void Finish() override;

  // now: the time the reading begins, read by the caller.
  void ReadRequest(Clock::time_point now);
  // Reads on into m_input; ParseInput when bytes come.
  void ReadMore();
  void OnRead(boost::beast::error_code ec, std::size_t bytes);
  // Parses what m_input holds: OnHeader once the header is whole or can't
  // be, else ReadMore.
  void ParseInput();
  void OnHeader(boost::beast::error_code ec);
  void Serve();
  void FinishResponse();
  // Writes on once a turn's bytes are out: at once, behind the loop's other
  // work, while the socket takes more; else when it becomes writable.
  void WriteOn(Clock::time_point now);
  void WaitWritable();
  void ResponseWritten(Clock::time_point now);
  void Drop(const std::string& reason, bool slow);
  void Log(Clock::time_point now);
  const std::string& Client();

  CEventLoop& m_loop;
  LoopSocket m_socket;
  COutputBuffer m_out;
  boost::beast::flat_buffer m_input;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> m_parser;
  std::string m_client;  // "address:port", made when first needed

  EState m_state = EState::kReading;
  Clock::time_point m_since;  // when the state began
  bool m_draining = false;

  // The request being served.
  std::optional<CResponseChannel> m_channel;
  std::string m_method;
  std::string m_target;
  std::string m_accept;        // the request's Accept fields, comma-joined
  unsigned m_httpVersion = 0;  // 0: not a request that could be parsed
  Clock::time_point m_requestStart;
  std::chrono::system_clock::time_point m_received;
  SHandlingNotes m_notes;
  bool m_keepAfter = false;               // whether another request may follow this response
  std::uint64_t m_writtenAtResponse = 0;  // m_out.Written() when the response began
  // Declared last: it borrows the connection as its exchange.
  CRequestRouter m_router;
};

}  // namespace NImageHost
