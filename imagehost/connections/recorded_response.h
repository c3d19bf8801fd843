// CRecordedResponse: a response written on any thread into a recording
// buffer of its own, for the connection's channel to adopt on its thread
// (see IRecording). Everything is kept, against the connection's own output
// bound only; the server's is reserved when the channel adopts it. One
// thread at a time.
#pragma once

#include <cstdint>

#include "imagehost/connections/output_buffer.h"
#include "imagehost/connections/response_channel.h"
#include "imagehost/requests/exchange.h"

namespace NImageHost {

class CRecordedResponse final : public IRecording {
 public:
  CRecordedResponse(std::uint64_t connectionLimit, const SResponseSettings& settings)
      : m_buffer(connectionLimit), m_channel(m_buffer, settings) {}
  CRecordedResponse(const CRecordedResponse&) = delete;
  CRecordedResponse& operator=(const CRecordedResponse&) = delete;

  // IResponseSink.
  bool SendModuleHeader(std::string_view status, std::string_view headerBlock) override {
    return m_channel.SendModuleHeader(status, headerBlock);
  }
  bool SendBody(const void* data, std::size_t size) override {
    return m_channel.SendBody(data, size);
  }
  bool SendComplete(boost::beast::http::status status, std::string_view contentType,
                    std::string_view lastModified, const void* body, std::size_t size,
                    EResponder responder) override {
    return m_channel.SendComplete(status, contentType, lastModified, body, size, responder);
  }
  bool Started() const override { return m_channel.Started(); }

  CResponseChannel& Channel() { return m_channel; }

 private:
  COutputBuffer m_buffer;      // recording; declared before the channel over it
  CResponseChannel m_channel;  // over m_buffer
};

}  // namespace NImageHost
