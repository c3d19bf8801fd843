// The FILETIME count: 100-nanosecond units since 1601-01-01 UTC, the time
// the host gives and the module stores. The one place its constants are
// written, for the module and the server alike.
#pragma once

#include <cstdint>

namespace NQuarvo::NPlatform {

constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000;
// Seconds from 1601-01-01 to the Unix epoch, 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTimeSeconds = 11644473600;
constexpr std::uint64_t kUnixEpochInFileTime =
    kUnixEpochInFileTimeSeconds * kFileTimeUnitsPerSecond;

}  // namespace NQuarvo::NPlatform
