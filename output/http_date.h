// The date form of HTTP headers: "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <array>
#include <cstddef>

#include "platform/types.h"

namespace NQuarvo {

constexpr std::size_t kHttpDateLength = 29;
// The date and its terminating zero.
using HttpDate = std::array<char, kHttpDateLength + 1>;

// The date of time in UTC, exactly kHttpDateLength characters. False (and
// date holds nothing useful) when time has no calendar date (counts from
// 2^63) or its date does not fit the form (years past 9999).
bool FormatHttpDate(const FILETIME& time, HttpDate* date);

}  // namespace NQuarvo
