// IResponseSink: where the chain's answer to one request goes. The module
// writes through it (by the request block) and so does the host's output
// object; the connection that carries the request implements it.
//
// Every call returns as soon as the bytes are the sink's, and a response
// that breaks HTTP framing is refused rather than sent. Serves the
// request's thread only.
#pragma once

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <ostream>  // before Beast, whose string_view prints to it
#include <string_view>

namespace NImageHost {

// Who started the response.
enum class EResponder { kNobody, kModule, kHost, kServer };

class IResponseSink {
 public:
  // The module's status line text ("200 OK") and header block (lines ended
  // by "\r\n", then an empty line). False, with nothing sent, if a header
  // was already sent, the block is not a valid header, or the response
  // doesn't fit the output bounds.
  virtual bool SendModuleHeader(std::string_view status, std::string_view headerBlock) = 0;

  // Body bytes after a header. Bytes past the announced length, or any for
  // HEAD, are refused.
  virtual bool SendBody(const void* data, std::size_t size) = 0;

  // A whole response: status, the given Content-Type, Last-Modified if not
  // empty, and the body (or only its length, for HEAD).
  virtual bool SendComplete(boost::beast::http::status status, std::string_view contentType,
                            std::string_view lastModified, const void* body, std::size_t size,
                            EResponder responder) = 0;

  // Whether a response was started, by anyone.
  virtual bool Started() const = 0;

 protected:
  // Not deleted through the interface: its owner knows the real type.
  ~IResponseSink() = default;
};

}  // namespace NImageHost
