// HTTP dates: the form the module and the server write ("Sun, 06 Nov 1994
// 08:49:37 GMT", so that every Last-Modified follows one rule, whoever
// answers), and the three forms HTTP/1.1 recipients read. Times are
// 100-nanosecond counts since 1601-01-01 UTC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace NQuarvo {

constexpr std::size_t kHttpDateLength = 29;
// The date and its terminating zero.
using HttpDateText = std::array<char, kHttpDateLength + 1>;

// The date of time in UTC, exactly kHttpDateLength characters. False (and
// date holds nothing useful) when time has no calendar date (counts from
// 2^63) or its date does not fit the form (years past 9999).
bool FormatHttpDate(const FILETIME& time, HttpDateText* date);

// The same date as a string; empty where FormatHttpDate has none.
std::string HttpDateString(std::uint64_t fileTime);

// A date in any of the three forms HTTP/1.1 recipients accept (IMF-fixdate,
// RFC 850, asctime), as whole seconds since 1601; none if it isn't one or
// lies outside the years 1601 to 9999.
std::optional<std::uint64_t> ParseHttpDateSeconds(std::string_view text);

// Whether a client's If-Modified-Since value covers a source modified at
// fileTime: a date no older than it, to the second (as Last-Modified
// carries it). False for a value that is no date.
bool NotModifiedSince(std::uint64_t fileTime, std::string_view ifModifiedSince);

}  // namespace NQuarvo
