// The access log's lines: the Combined Log Format, so that log analysers
// read them, with how the module took part and the request's times after
// it:
//
//   127.0.0.1 - - [15/Dec/2026:03:13:40 +0000] "GET /a.png?width=64 HTTP/1.1" 200 1543 "-"
//   "curl/7.88.1" cache=stored wait=own conv_ms=12.4 total_ms=13.0
//
// (one line). Formatting is pure and thread-safe; where the lines go is
// CAccessLogFile's and CAccessLogBuffer's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imagehost/cache_outcome.h"

namespace NImageHost {

// Whether a request waited for a conversion: one it started, or one another
// request had started.
enum class EConversionWait { kNone, kOwn, kShared };

struct SAccessRecord {
  std::string_view client;  // the peer's address, without its port
  // The request line's parts; httpVersion 0 for what could not be parsed
  // as a request, logged as "-".
  std::string_view method;
  std::string_view target;
  unsigned httpVersion = 0;  // 10 or 11
  std::string_view referer;  // empty: none sent
  std::string_view userAgent;
  std::chrono::system_clock::time_point received;
  unsigned status = 0;
  std::uint64_t bytes = 0;  // body bytes
  ECacheOutcome cache = ECacheOutcome::kNone;
  EConversionWait waited = EConversionWait::kNone;
  // How long the conversion the request waited for ran; none for a request
  // that waited for none.
  std::optional<std::chrono::steady_clock::duration> conversion;
  std::chrono::steady_clock::duration total{};  // from the request read to its response made
};

// Longest a line gets, its newline included: what a client sent is cut to
// fit, so that each line goes out in one write that no other can split
// (PIPE_BUF, for a pipe or the journal's socket).
inline constexpr std::size_t kMaxAccessLine = 4096;

// Appends the record's line and its newline to *out. Quotes, backslashes,
// control characters and bytes outside ASCII in what the client sent are
// written as \xHH.
void AppendAccessLine(const SAccessRecord& record, std::string* out);

}  // namespace NImageHost
