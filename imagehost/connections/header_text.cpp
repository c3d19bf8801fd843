#include "imagehost/connections/header_text.h"

#include <charconv>

namespace NImageHost {
namespace {

bool IsSuccess(unsigned status) {
  return status == 200 || status == 304;
}

void AppendField(std::string& text, std::string_view name, std::string_view value) {
  text += name;
  text += ": ";
  text += value;
  text += "\r\n";
}

void AppendNumber(std::string& text, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

}  // namespace

CHeaderText& CHeaderText::ForThisThread() {
  thread_local CHeaderText text;
  return text;
}

bool CHeaderText::Holds(const SHeaderParts& parts) const {
  return m_made && parts.httpVersion == m_parts.httpVersion && parts.status == m_parts.status &&
         parts.varyAccept == m_parts.varyAccept && parts.maxAgeSeconds == m_parts.maxAgeSeconds &&
         parts.keepAlive == m_parts.keepAlive && parts.date == m_date && parts.fields == m_fields &&
         parts.reason == m_reason;
}

std::string_view CHeaderText::Make(const SHeaderParts& parts) {
  if (Holds(parts)) {
    return m_text;
  }
  m_made = false;
  std::string& text = m_text;
  text.clear();
  text += parts.httpVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(text, parts.status);
  text += ' ';
  text += parts.reason;
  text += "\r\n";
  text += parts.fields;
  AppendField(text, "Date", parts.date);
  AppendField(text, "Server", "imagehost");
  // Every answer's type is the one it is labelled with: a browser must not
  // sniff an uploaded file's bytes into HTML or script.
  AppendField(text, "X-Content-Type-Options", "nosniff");
  if (parts.varyAccept) {
    // On every status: a cache between must not give one client's choice
    // (or its error) to a client that accepts other formats.
    AppendField(text, "Vary", "Accept");
  }
  if (IsSuccess(parts.status)) {
    if (parts.maxAgeSeconds != 0) {
      text += "Cache-Control: public, max-age=";
      AppendNumber(text, parts.maxAgeSeconds);
      text += "\r\n";
    } else {
      AppendField(text, "Cache-Control", "no-cache");
    }
  } else {
    // An error says nothing lasting about the resource.
    AppendField(text, "Cache-Control", "no-store");
  }
  if (!parts.keepAlive) {
    AppendField(text, "Connection", "close");
  } else if (parts.httpVersion == 10) {
    AppendField(text, "Connection", "keep-alive");
  }
  text += "\r\n";
  m_parts = parts;
  m_reason.assign(parts.reason);
  m_fields.assign(parts.fields);
  m_date.assign(parts.date);
  m_made = true;
  return m_text;
}

}  // namespace NImageHost
