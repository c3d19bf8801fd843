/*
 * Writes one HTTP response at a time into a COutputBuffer. Each kind of response builds its header
 * fields, and SendHeader reserves room for header and body against the buffer's bounds before
 * queuing anything. Body bytes then go through SendBody, which counts them against the announced
 * length, and KeepAlive holds only when exactly that many were sent. A channel over a recording
 * buffer records a response that another channel later adopts, taking over its bytes and its
 * state.
 */
#include "imagehost/connections/response_channel.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "imagehost/connections/header_text.h"
#include "imagehost/connections/module_header.h"
#include "imagehost/connections/recorded_response.h"
#include "output/http_date.h"
#include "platform/file_time.h"

namespace NImageHost {
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

std::string_view Std(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

void AppendField(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  text += value;
  text += "\r\n";
}

// The Date header's value for now, made once a second per thread.
const std::string& CurrentHttpDate() {
  using NQuarvo::NPlatform::kFileTimeUnitsPerSecond;
  using NQuarvo::NPlatform::kUnixEpochInFileTimeSeconds;
  // Cached per thread, so each thread formats at most once a second and shares nothing with
  // others.
  thread_local std::int64_t formattedSecond = -1;
  thread_local std::string formatted;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != formattedSecond) {
    // Unix seconds become file-time units: first shifted by the epoch offset in seconds, then
    // scaled.
    formatted = NQuarvo::HttpDateString(
        (static_cast<std::uint64_t>(now) + kUnixEpochInFileTimeSeconds) * kFileTimeUnitsPerSecond);
    formattedSecond = now;
  }
  return formatted;
}

}  // namespace

CResponseChannel::CResponseChannel(COutputBuffer& out, const SResponseSettings& settings)
    : m_out(out), m_settings(settings) {}

bool CResponseChannel::KeepAlive() const {
  // A response with no known length, a broken or failed body, or a body short of its length can
  // only end with the connection.
  return m_settings.keepAlive && m_lengthKnown && !m_broken && !m_out.Failed() && Started() &&
         m_bodySent == m_bodyExpected;
}

bool CResponseChannel::SendHeader(unsigned status, std::string_view reason, std::string_view fields,
                                  std::uint64_t bodyLength, EResponder responder) {
  SHeaderParts parts;
  parts.httpVersion = m_settings.httpVersion;
  parts.status = status;
  parts.reason = reason;
  parts.fields = fields;
  parts.date = CurrentHttpDate();
  parts.varyAccept = m_settings.varyAccept;
  parts.maxAgeSeconds = m_settings.maxAgeSeconds;
  // Keep-alive is announced only when the length is known, matching KeepAlive's condition.
  parts.keepAlive = m_settings.keepAlive && m_lengthKnown;
  // The output buffer copies the text or sends it before this returns.
  const std::string_view text = CHeaderText::ForThisThread().Make(parts);
  // A HEAD response announces the length but sends no body, so only the header is reserved and no
  // body is expected.
  const std::uint64_t body = m_settings.head ? 0 : bodyLength;
  // Reserved before any of the response's fields are set, so a refused response queues nothing.
  m_refusal = m_out.Reserve(text.size() + body);
  if (m_refusal != EOutputRefusal::kNone) {
    return false;
  }
  m_responder = responder;
  m_status = status;
  m_bodyExpected = body;
  // Body bytes offered before any header sent nothing; this response starts
  // clean.
  m_broken = false;
  // Nothing follows a header without a body, so it is written at once.
  if (body == 0) {
    m_out.Send(text.data(), text.size());
  } else {
    // The header waits for the first body bytes, to leave with them.
    m_out.Hold(text.data(), text.size());
  }
  return !m_out.Failed();
}

void CResponseChannel::LimitMaxAge(std::uint32_t seconds) {
  // 0 stays: no-cache is already shorter than any age.
  if (m_settings.maxAgeSeconds > seconds) {
    m_settings.maxAgeSeconds = seconds;
  }
}

bool CResponseChannel::SendModuleHeader(std::string_view status, std::string_view headerBlock) {
  if (Started()) {
    return false;
  }
  // A hit on the same entry gives the same block: read once per thread.
  const SModuleHeader* header = CModuleHeaders::ForThisThread().Read(status, headerBlock);
  if (header == nullptr) {
    return false;
  }
  if (!header->contentLength) {
    // Without a length the body could only end with the connection.
    m_lengthKnown = false;
  }
  return SendHeader(header->status, header->reason, header->fields,
                    header->contentLength.value_or(0), EResponder::kModule);
}

bool CResponseChannel::SendBody(const void* data, std::size_t size) {
  // m_bodySent never passes m_bodyExpected, so the subtraction can't wrap: with 300000 expected
  // and 100000 sent, 200000 more pass, and one byte after that breaks the response.
  if (!Started() || m_broken || size > m_bodyExpected - m_bodySent) {
    m_broken = true;
    return false;
  }
  // A failed socket breaks the response as well, so KeepAlive turns false.
  if (!m_out.Send(data, size)) {
    m_broken = true;
    return false;
  }
  m_bodySent += size;
  return true;
}

bool CResponseChannel::SendComplete(http::status status, std::string_view contentType,
                                    std::string_view lastModified, const void* body,
                                    std::size_t size, EResponder responder) {
  if (Started()) {
    return false;
  }
  std::string fields;
  AppendField(fields, "Content-Type", contentType);
  AppendField(fields, "Content-Length", std::to_string(size));
  if (!lastModified.empty()) {
    AppendField(fields, "Last-Modified", lastModified);
  }
  if (!SendHeader(static_cast<unsigned>(status), Std(http::obsolete_reason(status)), fields, size,
                  responder)) {
    return false;
  }
  // A HEAD request or an empty body ends with the header; otherwise the whole body goes out in one
  // SendBody.
  return m_settings.head || size == 0 || SendBody(body, size);
}

bool CResponseChannel::SendText(http::status status, std::string_view message,
                                std::string_view extraFields) {
  if (Started()) {
    return false;
  }
  std::string body(message);
  // The newline is counted: a message "busy" gives a 5-byte body and Content-Length 5.
  body += '\n';
  std::string fields;
  AppendField(fields, "Content-Type", "text/plain; charset=utf-8");
  AppendField(fields, "Content-Length", std::to_string(body.size()));
  fields += extraFields;
  if (!SendHeader(static_cast<unsigned>(status), Std(http::obsolete_reason(status)), fields,
                  body.size(), EResponder::kServer)) {
    return false;
  }
  return m_settings.head || SendBody(body.data(), body.size());
}

bool CResponseChannel::SendNotModified(std::string_view lastModified) {
  if (Started()) {
    return false;
  }
  std::string fields;
  if (!lastModified.empty()) {
    AppendField(fields, "Last-Modified", lastModified);
  }
  // A 304 has no body, so its header is sent at once.
  return SendHeader(304, "Not Modified", fields, 0, EResponder::kServer);
}

EOutputRefusal CResponseChannel::OutputRefusal() const {
  return m_refusal;
}

bool CResponseChannel::Adopt(IRecording& recording) {
  // The connection's recorder makes every recording its handlers hold.
  return Adopt(static_cast<CRecordedResponse&>(recording).Channel());
}

bool CResponseChannel::Adopt(CResponseChannel& recorded) {
  if (Started()) {
    return false;
  }
  // With no bytes to queue, adoption succeeds without reserving anything.
  if (!recorded.Started()) {
    // A refusal for the connection's own bound holds here too.
    m_refusal = recorded.m_refusal;
    return true;
  }
  std::string bytes = recorded.m_out.TakeRecorded();
  // The recording was held to the connection's bound only. Here the whole recorded size is checked
  // again against this buffer's bounds and taken from the server's credit, and on a refusal the
  // taken bytes are dropped.
  m_refusal = m_out.Reserve(bytes.size());
  if (m_refusal != EOutputRefusal::kNone) {
    return false;
  }
  // The recorded state is copied, so later questions about this response describe the recorded
  // one.
  m_responder = recorded.m_responder;
  m_status = recorded.m_status;
  m_bodyExpected = recorded.m_bodyExpected;
  m_bodySent = recorded.m_bodySent;
  m_lengthKnown = recorded.m_lengthKnown;
  m_broken = recorded.m_broken;
  m_out.Adopt(std::move(bytes));
  return !m_out.Failed();
}

}  // namespace NImageHost
