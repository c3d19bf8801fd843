// Fuzzes a conversion: the input is a source file, read with the default
// source formats and converted to a small PNG, as a conversion worker would.
// Whatever the bytes, the conversion must end with either an encoded image
// that reads back or an error with a message for the client; the
// sanitizers watch every decoder it reaches.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagehost/imaging/image_conversion.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> source(data, data + size);
  NImageHost::SImageRequest request;
  request.path = "fuzzed";
  request.format = NImageHost::EImageFormat::kPng;
  request.width = 32;
  NImageHost::SConversionLimits limits{};
  // Small enough that a run's memory stays within libFuzzer's own bound.
  limits.maxPixels = 4'000'000;
  limits.report = [](const std::string&) {};
  const NImageHost::SConversionResult result = NImageHost::ConvertImage(source, request, limits);
  if (result.error != NImageHost::EConversionError::kNone) {
    Check(!result.message.empty());
    return 0;
  }
  const std::uint8_t* encoded = nullptr;
  std::size_t encodedSize = 0;
  Check(NImageHost::StreamBytes(result.stream.Get(), &encoded, &encodedSize) && encodedSize > 8);
  Check(NImageHost::StreamMimeType(result.stream.Get()) == "image/png");
  return 0;
}
