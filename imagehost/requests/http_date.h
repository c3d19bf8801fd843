// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") from 100-nanosecond counts
// since 1601-01-01 UTC.
#pragma once

#include <cstdint>
#include <string>

namespace NImageHost {

// Empty for a time before 1970 or after 9999.
std::string HttpDate(std::uint64_t fileTime);

}  // namespace NImageHost
