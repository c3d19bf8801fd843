// Fuzzes an AVIF source: the input is a file, read with AVIF as the only
// source format and converted to a small PNG, as a conversion worker would.
// It reaches the server's walk of the file's boxes, libavif's parser and
// the dav1d decoder; whatever the bytes, the conversion must end with an
// encoded image or an error with a message for the client.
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

const NImageHost::CSourceFormats& AvifOnly() {
  static const NImageHost::CSourceFormats formats = [] {
    std::string error;
    return *NImageHost::CSourceFormats::Parse("avif", &error);
  }();
  return formats;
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
  limits.sourceFormats = AvifOnly();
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
