/*
 * Formats replay figures as short strings, dividing into decimal units and printing through a
 * 32-byte buffer with snprintf, which truncates rather than overflows.
 */
#include "bench/replay_figures.h"

#include <cstdio>

namespace NQuarvo::NBench {

std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string Seconds(std::uint64_t units) {
  char text[32];
  // Example: 15,000,000 units divided by 1e7 prints "1.5 s".
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(units) / 1e7);
  return text;
}

std::string Ratio(double subject, double baseline) {
  if (baseline == 0) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.2fx", subject / baseline);
  return text;
}

}  // namespace NQuarvo::NBench
