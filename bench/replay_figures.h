// How the replay tables print their figures, so that the in-process replay
// and the replay through a loaded module file read alike.
#pragma once

#include <cstdint>
#include <string>

namespace NQuarvo::NBench {

// "454.9 MB" (units of 1,000,000 bytes).
std::string Megabytes(std::uint64_t bytes);
// "2780.2 s", from FILETIME units (100 ns).
std::string Seconds(std::uint64_t units);
// "0.49x", or "-" when the baseline is 0.
std::string Ratio(double subject, double baseline);

}  // namespace NQuarvo::NBench
