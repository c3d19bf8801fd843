#include "settings/number_reader.h"

#include <limits>

namespace NQuarvo {

namespace {

bool IsSpace(WCHAR unit) {
  return unit == ' ' || (unit >= '\t' && unit <= '\r');
}

bool IsDigit(WCHAR unit) {
  return unit >= '0' && unit <= '9';
}

}  // namespace

std::int32_t ReadDecimal(const WCHAR* units, std::size_t length) {
  std::size_t i = 0;
  while (i < length && IsSpace(units[i])) {
    ++i;
  }
  bool negative = false;
  if (i < length && (units[i] == '+' || units[i] == '-')) {
    negative = units[i] == '-';
    ++i;
  }
  // The magnitude is capped one past INT32_MAX, which is enough to tell
  // INT32_MIN from an overflow and keeps the sum inside 64 bits.
  constexpr std::int64_t kCap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < length && IsDigit(units[i]); ++i) {
    if (magnitude < kCap) {
      magnitude = magnitude * 10 + (units[i] - '0');
    }
  }
  if (negative) {
    return magnitude >= kCap ? std::numeric_limits<std::int32_t>::min()
                             : static_cast<std::int32_t>(-magnitude);
  }
  return magnitude >= kCap ? std::numeric_limits<std::int32_t>::max()
                           : static_cast<std::int32_t>(magnitude);
}

}  // namespace NQuarvo
