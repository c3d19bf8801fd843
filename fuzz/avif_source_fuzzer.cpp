// Fuzzes an AVIF source: the input is a file, read with AVIF as the only
// source format and converted to a small PNG, as a conversion worker would
// (see conversion_check.h for what every run must end with). It reaches the
// server's walk of the file's boxes, libavif's parser and the dav1d decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/conversion_check.h"

namespace {

const NImageHost::CSourceFormats& AvifOnly() {
  static const NImageHost::CSourceFormats formats = [] {
    std::string error;
    return *NImageHost::CSourceFormats::Parse("avif", &error);
  }();
  return formats;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NQuarvoFuzz::CheckConversion(data, size, AvifOnly());
  return 0;
}
