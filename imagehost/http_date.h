// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") from and to 100-nanosecond
// counts since 1601-01-01 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NImageHost {

// The date the module writes for the same time (one rule for every
// Last-Modified, whoever answers): any count below 2^63 up to the year 9999,
// 1601 on; empty past those.
std::string HttpDate(std::uint64_t fileTime);

// The Date header's value for now, made once a second per thread.
const std::string& CurrentHttpDate();

// A date in any of the three forms HTTP/1.1 recipients accept (IMF-fixdate,
// RFC 850, asctime), as whole seconds since 1601; none if it isn't one or
// lies outside the years 1601 to 9999.
std::optional<std::uint64_t> ParseHttpDateSeconds(std::string_view text);

// Whether a client's If-Modified-Since value covers a source modified at
// fileTime: a date no older than it, to the second (as Last-Modified
// carries it). False for a value that is no date.
bool NotModifiedSince(std::uint64_t fileTime, std::string_view ifModifiedSince);

}  // namespace NImageHost
