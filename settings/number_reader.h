// ReadDecimal: reads a number from settings text by the C library's wcstol
// rules for base 10, the same on every build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace NQuarvo {

// Skips leading white space (space, tab, line feed, vertical tab, form feed,
// carriage return), takes an optional '+' or '-', then as many ASCII digits as
// follow and ignores the rest. No digits reads as 0; a value beyond the
// signed 32-bit range reads as INT32_MAX, or INT32_MIN when negative.
std::int32_t ReadDecimal(const WCHAR* units, std::size_t length);

}  // namespace NQuarvo
