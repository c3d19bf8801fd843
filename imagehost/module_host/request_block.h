// CRequestBlock: the web server's request block for one request, as the
// module uses it. ConnID is the request's IResponseSink;
// ServerSupportFunction(HSE_REQ_SEND_RESPONSE_HEADER) sends the status line
// and header block, and WriteClient takes the body synchronously: it
// returns once the bytes are the connection's, which writes them out on its
// own (or once the response has failed).
// One serves one hook call at a time, on one thread; Fill makes it the
// block of the next call, copying the request's strings into room it keeps
// from the last, so that the module gets strings of its own without an
// allocation per request.
#pragma once

#include <string>
#include <string_view>

#include "imagehost/module_host/response_sink.h"
#include "platform/types.h"

namespace NImageHost {

class CRequestBlock {
 public:
  CRequestBlock() = default;
  CRequestBlock(const CRequestBlock&) = delete;
  CRequestBlock& operator=(const CRequestBlock&) = delete;

  // The block for a request; valid until the next Fill.
  EXTENSION_CONTROL_BLOCK* Fill(IResponseSink& channel, std::string_view method,
                                std::string_view path, std::string_view query,
                                std::string_view translatedPath);

 private:
  // The request block's own strings, which it hands out as char*.
  std::string m_method;
  std::string m_path;
  std::string m_query;
  std::string m_translatedPath;
  std::string m_contentType;
  EXTENSION_CONTROL_BLOCK m_block{};
};

}  // namespace NImageHost
