// CResponseChannel: the one response to one request, put on the
// connection's output buffer.
//
// The module (through the request block) and the host's output object
// write through it as their IResponseSink, the handlers as their
// IResponse. Every call returns as soon as the bytes are the buffer's: the
// connection writes them out while the server goes on. It
// keeps HTTP framing sound on a keep-alive connection: one header, then
// exactly the body bytes the header announced (none for HEAD); a response
// that breaks this ends the connection. Each header gets the server's own
// lines (Date, Server, Cache-Control, Connection) beside what the writer
// gave. A response too large for the output bounds is not started at all.
// Serves the connection's thread only.
#pragma once

#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>  // before Beast, whose string_view prints to it
#include <string>
#include <string_view>

#include "imagehost/connections/output_buffer.h"
#include "imagehost/requests/exchange.h"

namespace NImageHost {

struct SResponseSettings {
  unsigned httpVersion = 11;  // 10 or 11
  bool keepAlive = true;      // what the request allows
  bool head = false;
  std::uint32_t maxAgeSeconds = 0;  // Cache-Control of successful answers
  bool varyAccept = false;          // "Vary: Accept" on the header
};

class CResponseChannel final : public IResponse {
 public:
  CResponseChannel(COutputBuffer& out, const SResponseSettings& settings);

  // IResponseSink.
  bool SendModuleHeader(std::string_view status, std::string_view headerBlock) override;
  bool SendBody(const void* data, std::size_t size) override;
  bool SendComplete(boost::beast::http::status status, std::string_view contentType,
                    std::string_view lastModified, const void* body, std::size_t size,
                    EResponder responder) override;
  bool Started() const override { return m_responder != EResponder::kNobody; }

  // IResponse.
  bool SendText(boost::beast::http::status status, std::string_view message,
                std::string_view extraFields = {}) override;
  bool SendNotModified(std::string_view lastModified) override;
  EResponder Responder() const override { return m_responder; }
  void VaryByAccept() override { m_settings.varyAccept = true; }
  void LimitMaxAge(std::uint32_t seconds) override;
  EOutputRefusal OutputRefusal() const override;
  // recording: a CRecordedResponse with this channel's settings.
  bool Adopt(IRecording& recording) override;

  // Takes over what another channel (over a recording buffer, with the same
  // settings) holds, as IResponse::Adopt says.
  bool Adopt(CResponseChannel& recorded);
  const SResponseSettings& Settings() const { return m_settings; }

  unsigned Status() const { return m_status; }
  std::uint64_t BodyBytes() const { return m_bodySent; }
  // Whether the connection may carry another request.
  bool KeepAlive() const;

 private:
  // Puts the status line, fields and the server's lines on the buffer,
  // reserving room for bodyLength bytes after them.
  bool SendHeader(unsigned status, std::string_view reason, std::string_view fields,
                  std::uint64_t bodyLength, EResponder responder);

  COutputBuffer& m_out;
  SResponseSettings m_settings;
  EResponder m_responder = EResponder::kNobody;
  unsigned m_status = 0;
  std::uint64_t m_bodyExpected = 0;
  std::uint64_t m_bodySent = 0;
  bool m_lengthKnown = true;
  EOutputRefusal m_refusal = EOutputRefusal::kNone;
  bool m_broken = false;  // a write failed or the framing can't be trusted
};

}  // namespace NImageHost
