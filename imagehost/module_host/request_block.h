// CRequestBlock: the web server's request block for one request, as the
// module uses it. ConnID is the request's IResponseSink;
// ServerSupportFunction(HSE_REQ_SEND_RESPONSE_HEADER) sends the status line
// and header block, and WriteClient takes the body synchronously: it
// returns once the bytes are the connection's, which writes them out on its
// own (or once the response has failed).
// Lives on the request's stack for the hook call; serves one thread.
#pragma once

#include <string>

#include "imagehost/module_host/response_sink.h"
#include "platform/types.h"

namespace NImageHost {

class CRequestBlock {
 public:
  CRequestBlock(IResponseSink& channel, std::string method, std::string path, std::string query,
                std::string translatedPath);
  CRequestBlock(const CRequestBlock&) = delete;
  CRequestBlock& operator=(const CRequestBlock&) = delete;

  EXTENSION_CONTROL_BLOCK* Get() { return &m_block; }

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
