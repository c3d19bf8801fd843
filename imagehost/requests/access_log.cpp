#include "imagehost/requests/access_log.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace NImageHost {
namespace {

// What each field the client chose may take of a line; with the fixed
// fields (well under 200 bytes) a line stays below kMaxAccessLine.
constexpr std::size_t kMaxTarget = 2048;
constexpr std::size_t kMaxMethod = 32;
constexpr std::size_t kMaxReferer = 768;
constexpr std::size_t kMaxUserAgent = 768;

// The bytes written as they are: printable ASCII but the quote and the
// backslash, which would end or escape the quoted field.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x7F; ++byte) {
    plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
  }
  return plain;
}();

// text with what could break the quoted field escaped, at most limit bytes
// of output; an escape is never cut. Plain bytes go out in runs, one append
// each.
void AppendEscaped(std::string_view text, std::size_t limit, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < text.size() && written < limit) {
    const std::size_t end = std::min(text.size(), i + (limit - written));
    std::size_t run = i;
    while (run < end && kPlain[static_cast<unsigned char>(text[run])]) {
      ++run;
    }
    out->append(text.data() + i, run - i);
    written += run - i;
    i = run;
    if (i == end) {
      continue;  // at the end, or at the limit: the loop ends
    }
    if (written + 4 > limit) {
      return;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out->append(escape, sizeof escape);
    written += 4;
    ++i;
  }
}

void AppendQuotedOrDash(std::string_view text, std::size_t limit, std::string* out) {
  if (text.empty()) {
    out->append("\"-\"");
    return;
  }
  out->push_back('"');
  AppendEscaped(text, limit, out);
  out->push_back('"');
}

void AppendNumber(std::uint64_t value, std::string* out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  // By length: append(first, last) would make a temporary string.
  out->append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// duration in milliseconds to one decimal, as "%.1f" writes it, in whole
// numbers: formatting a double costs more than the rest of the line. A
// duration halfway between two tenths, or beyond what the arithmetic below
// keeps exact, goes to snprintf, whose rounding of the double decides it.
void AppendMilliseconds(std::chrono::steady_clock::duration duration, std::string* out) {
  // Below 10^15 ns the double nearest to ns / 10^6 lies within 10^-7 ms of
  // it, while a value that isn't a tie lies at least 10^-6 ms from one: both
  // round the same way.
  constexpr std::int64_t kExactBelow = 1'000'000'000'000'000;
  constexpr std::int64_t kTenth = 100'000;  // ns
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  if (ns >= 0 && ns < kExactBelow && ns % kTenth != kTenth / 2) {
    const std::int64_t tenths = ns / kTenth + (ns % kTenth > kTenth / 2 ? 1 : 0);
    AppendNumber(static_cast<std::uint64_t>(tenths / 10), out);
    out->push_back('.');
    out->push_back(static_cast<char>('0' + tenths % 10));
    return;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%.1f",
                                   std::chrono::duration<double, std::milli>(duration).count());
  out->append(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

// "[15/Dec/2026:03:13:40 +0000]", made once a second per thread.
std::string_view LogTime(std::chrono::system_clock::time_point when) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local std::size_t cachedLength = 0;
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (second != cachedSecond) {
    std::tm parts{};
    gmtime_r(&second, &parts);
    const int length = std::snprintf(cached, sizeof cached, "[%02d/%s/%04d:%02d:%02d:%02d +0000]",
                                     parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900,
                                     parts.tm_hour, parts.tm_min, parts.tm_sec);
    cachedLength = length > 0 ? static_cast<std::size_t>(length) : 0;
    cachedSecond = second;
  }
  return std::string_view(cached, cachedLength);
}

}  // namespace

void AppendAccessLine(const SAccessRecord& record, std::string* out) {
  out->append(record.client.empty() ? std::string_view("-") : record.client.substr(0, 64));
  out->append(" - - ");
  out->append(LogTime(record.received));
  if (record.httpVersion == 0) {
    out->append(" \"-\" ");
  } else {
    out->append(" \"");
    AppendEscaped(record.method, kMaxMethod, out);
    out->push_back(' ');
    AppendEscaped(record.target, kMaxTarget, out);
    out->append(record.httpVersion == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ");
  }
  AppendNumber(record.status, out);
  out->push_back(' ');
  AppendNumber(record.bytes, out);
  out->push_back(' ');
  AppendQuotedOrDash(record.referer, kMaxReferer, out);
  out->push_back(' ');
  AppendQuotedOrDash(record.userAgent, kMaxUserAgent, out);
  out->append(" cache=");
  out->append(record.cache == ECacheOutcome::kNone ? std::string_view("-")
                                                   : CacheOutcomeName(record.cache));
  out->append(record.waited == EConversionWait::kOwn      ? " wait=own"
              : record.waited == EConversionWait::kShared ? " wait=shared"
                                                          : " wait=-");
  out->append(" conv_ms=");
  if (record.conversion) {
    AppendMilliseconds(*record.conversion, out);
  } else {
    out->push_back('-');
  }
  out->append(" total_ms=");
  AppendMilliseconds(record.total, out);
  out->push_back('\n');
}

}  // namespace NImageHost
