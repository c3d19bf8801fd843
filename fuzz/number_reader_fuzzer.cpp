// Fuzzes ReadDecimal against the C library: the input's bytes, two at a time,
// are 16-bit text; the result must be what strtoll gives for the same text,
// limited to the signed 32-bit range.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "settings/number_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<WCHAR> units;
  std::string ascii;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
    units.push_back(static_cast<WCHAR>(unit));
    // Beyond ASCII nothing is a space, a sign or a digit; 'x' is none either.
    ascii.push_back(unit != 0 && unit < 0x80 ? static_cast<char>(unit) : 'x');
  }
  const std::int32_t read = NQuarvo::ReadDecimal(units.data(), units.size());

  errno = 0;
  const long long wide = std::strtoll(ascii.c_str(), nullptr, 10);
  long long expected = wide;
  if (expected > std::numeric_limits<std::int32_t>::max()) {
    expected = std::numeric_limits<std::int32_t>::max();
  } else if (expected < std::numeric_limits<std::int32_t>::min()) {
    expected = std::numeric_limits<std::int32_t>::min();
  }
  if (read != expected) {
    std::abort();
  }
  return 0;
}
