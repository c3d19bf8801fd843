// CHeaderText: a response header's text from its parts, the last one made
// kept so that a run of responses with the same parts (hits on one entry
// within one second of the Date line) costs a comparison, not a header.
//
// The text is the status line, the given fields, then the server's own
// lines: Date, Server, Vary (when the answer varies by Accept),
// Cache-Control and Connection, and the empty line. One per thread
// (ForThisThread); not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace NImageHost {

struct SHeaderParts {
  unsigned httpVersion = 11;  // 10 or 11
  unsigned status = 200;
  std::string_view reason;
  std::string_view fields;  // whole lines
  std::string_view date;    // the Date line's value
  bool varyAccept = false;
  std::uint32_t maxAgeSeconds = 0;  // of a success: 0 is "no-cache"
  bool keepAlive = true;
};

class CHeaderText {
 public:
  CHeaderText() = default;
  CHeaderText(const CHeaderText&) = delete;
  CHeaderText& operator=(const CHeaderText&) = delete;

  static CHeaderText& ForThisThread();

  // The header for parts; valid until the next Make.
  std::string_view Make(const SHeaderParts& parts);

 private:
  bool Holds(const SHeaderParts& parts) const;

  bool m_made = false;
  // The parts of m_text, their strings copied.
  SHeaderParts m_parts;
  std::string m_reason;
  std::string m_fields;
  std::string m_date;
  std::string m_text;
};

}  // namespace NImageHost
