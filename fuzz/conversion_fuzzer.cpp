// Fuzzes a conversion: the input is a source file, read with the default
// source formats and converted to a small PNG, as a conversion worker would
// (see conversion_check.h for what every run must end with).
#include <cstddef>
#include <cstdint>

#include "fuzz/conversion_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const NImageHost::CSourceFormats formats = NImageHost::CSourceFormats::Default();
  NQuarvoFuzz::CheckConversion(data, size, formats);
  return 0;
}
