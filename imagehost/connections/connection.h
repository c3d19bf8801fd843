// CConnection: one client connection, on its event loop's thread from
// accept to close.
//
// It reads a request, routes it and answers it. An image request runs the
// module's hook chain here: a cached answer is written at once; on a miss
// the request joins (or starts) the conversion of its key and source time
// on the conversion pool and is answered by a second pass through the chain
// when that is done, while the loop serves other connections. Responses go
// out through the connection's output buffer, never waiting for the client;
// a response that drains below the minimum rate or past the total time ends
// the connection. One request at a time: the next is read once the last
// response has been handed to the kernel.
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

#include "imagehost/connections/output_buffer.h"
#include "imagehost/connections/response_channel.h"
#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/module_host/chain_pass.h"
#include "imagehost/requests/access_log.h"
#include "imagehost/workers/source_file.h"

namespace NImageHost {

class CEventLoop;
struct SRoute;

class CConnection : public std::enable_shared_from_this<CConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  CConnection(CEventLoop& loop, boost::asio::ip::tcp::socket socket);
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
  // kListing: the page at "/" is being made on the conversion pool (it
  // reads the root's folders, which can take long).
  enum class EState { kReading, kConverting, kListing, kWriting, kClosed };

  // The image request being served, kept while it waits for a conversion.
  struct SPendingImage {
    SChainRequest request;
    std::uint64_t generation = 0;  // tells a late outcome from a current one
  };

  void ReadRequest();
  // Reads and parses what the socket has, going on asynchronously if the
  // request isn't whole yet.
  void ReadAvailable();
  void OnHeader(boost::beast::error_code ec);
  void Serve();
  // Answers an image request or starts its conversion; true if answered.
  bool ServeImage(SRoute& route);
  void OnConversion(std::uint64_t generation, const Outcome& outcome, const FlightKey& key,
                    FlightId flight);
  // Has the page at "/" made off the loop; false if the pool is full.
  bool StartIndexPage();
  void OnIndexPage(std::uint64_t generation, const std::string& page);
  // Runs the hook chain once (outcome null for the first pass) and answers
  // what it leaves unanswered, unless it needs a conversion.
  ECacheOutcome RunChain(const SConversionOutcome* outcome, bool* needsConversion);
  void FinishResponse();
  void WaitWritable();
  void ResponseWritten();
  void Drop(const std::string& reason, bool slow);
  void Log(ECacheOutcome cache);
  const std::string& Client();

  CEventLoop& m_loop;
  boost::asio::ip::tcp::socket m_socket;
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
  unsigned m_httpVersion = 0;  // 0: not a request that could be parsed
  Clock::time_point m_requestStart;
  std::chrono::system_clock::time_point m_received;
  std::optional<Clock::duration> m_conversionTime;  // of the conversion it waited for
  ECacheOutcome m_cache = ECacheOutcome::kNone;
  EConversionWait m_waited = EConversionWait::kNone;
  bool m_keepAfter = false;  // whether another request may follow this response
  SPendingImage m_pending;
  std::uint64_t m_generation = 0;
  std::uint64_t m_writtenAtResponse = 0;  // m_out.Written() when the response began
};

}  // namespace NImageHost
