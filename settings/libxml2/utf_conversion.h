// Conversions between the module's 16-bit text and libxml2's UTF-8.
//
// Both raise COutOfMemoryError when there is no memory for the result.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/types.h"

namespace NQuarvo::NLibxml2 {

// Zero-terminated UTF-8 of the zero-terminated UTF-16 text, or null when the
// text holds an unpaired surrogate, which names no file and no XML name.
std::unique_ptr<char[]> ToUtf8(const WCHAR* text);

// UTF-16 of the zero-terminated UTF-8 text, which libxml2 has already
// checked. *length receives the number of units. A malformed sequence becomes
// U+FFFD.
std::unique_ptr<WCHAR[]> ToUtf16(const char* text, std::size_t* length);

}  // namespace NQuarvo::NLibxml2
