// How handlers answer a request without knowing the connection it came on.
// The transport (connections/) implements IExchange and IResponse; the
// handlers see only these.
//
// A handler answers at once, or says the answer comes later: then the
// transport waits (within --conversion-wait), and the handler, once its
// answer is made, calls Finish on the connection's thread. Resumer gives it
// the way back to that thread from a pool thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>  // before Beast, whose string_view prints to it
#include <string_view>

#include "imagehost/cache_outcome.h"
#include "imagehost/module_host/response_sink.h"
#include "imagehost/requests/access_log.h"
#include "imagehost/requests/output_refusal.h"

namespace NImageHost {

// A response written into a recording, on any thread, for the connection's
// own response to take over on its thread (IResponse::Adopt). The pass that
// hands the module a converted image runs on the conversion's thread this
// way: storing and answering an image of several MB is milliseconds of
// copying that the loop's other connections would otherwise wait behind.
class IRecording : public IResponseSink {
 public:
  virtual ~IRecording() = default;
};

// Makes a recording with the settings and output bound of the request
// being served; callable from any thread.
using RecordingMaker = std::function<std::unique_ptr<IRecording>()>;

// The response to the request being served, as handlers write it.
class IResponse : public IResponseSink {
 public:
  // A whole plain-text response with message as its body; extraFields are
  // whole header lines ("Allow: GET, HEAD\r\n").
  virtual bool SendText(boost::beast::http::status status, std::string_view message,
                        std::string_view extraFields = {}) = 0;
  // 304 for a conditional request: the validators and no body.
  virtual bool SendNotModified(std::string_view lastModified) = 0;
  virtual EResponder Responder() const = 0;
  // Every header this response sends from now on, and every recording made
  // for it after this call, carries "Vary: Accept": its content was chosen
  // by the request's Accept header.
  virtual void VaryByAccept() = 0;
  // Successful answers from now on, and recordings made after this call,
  // may be kept at most seconds (less if the server's max-age is less).
  virtual void LimitMaxAge(std::uint32_t seconds) = 0;
  // Why the last header was refused for the output bounds, if it was.
  virtual EOutputRefusal OutputRefusal() const = 0;
  // Takes over a recording made for this request: its bytes, queued without
  // a copy, and what it sent. False, with nothing sent, if a response was
  // started or the bytes don't fit the output bounds (OutputRefusal says
  // which); true, with nothing sent, if the recording holds no response
  // (its refusal, if any, becomes this response's).
  virtual bool Adopt(IRecording& recording) = 0;

 protected:
  ~IResponse() = default;
};

// The request line and the fields handlers read. The views last while the
// request is served.
struct SRequestHead {
  boost::beast::http::verb verb = boost::beast::http::verb::unknown;
  std::string_view method;
  std::string_view target;
  std::string_view ifModifiedSince;  // empty: not sent
  std::string_view accept;           // every Accept field, comma-joined; empty: none sent
};

// What a handler tells the access log about how it answered.
struct SHandlingNotes {
  ECacheOutcome cache = ECacheOutcome::kNone;
  EConversionWait waited = EConversionWait::kNone;
  // How long the conversion the request waited for ran.
  std::optional<std::chrono::steady_clock::duration> conversion;
};

// Runs a function on the connection's thread; callable from any thread
// while the server runs. The function gets true while the connection (and
// with it the handlers it owns) lives, false once it is gone: then it may
// touch only what it holds itself.
using LoopResumer = std::function<void(std::function<void(bool connectionLives)>)>;

// The connection a request came on, as its handlers use it; one request at
// a time. Loop thread only, except what Resumer returns.
class IExchange {
 public:
  virtual IResponse& Response() = 0;
  // Reset for each request.
  virtual SHandlingNotes& Notes() = 0;
  virtual LoopResumer Resumer() = 0;
  virtual RecordingMaker Recorder() = 0;
  // The peer's address; unspecified if the socket can't say.
  virtual boost::asio::ip::address ClientAddress() = 0;
  // An answer that was to come later is complete; the transport writes it
  // out. Ignored once the transport stopped waiting for it.
  virtual void Finish() = 0;

 protected:
  ~IExchange() = default;
};

}  // namespace NImageHost
