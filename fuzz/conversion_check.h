// CheckConversion: the body of the fuzzers that convert a fuzzed source file
// to a small PNG, as a conversion worker would, reading it with the given
// source formats. Whatever the bytes, the conversion must end with either
// an encoded PNG that reads back or an error with a message for the client;
// otherwise the run aborts, and the sanitizers watch every decoder it
// reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagehost/imaging/image_conversion.h"

namespace NQuarvoFuzz {

inline void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

inline void CheckConversion(const std::uint8_t* data, std::size_t size,
                            const NImageHost::CSourceFormats& sourceFormats) {
  const std::vector<std::uint8_t> source(data, data + size);
  NImageHost::SImageRequest request;
  request.path = "fuzzed";
  request.format = NImageHost::EImageFormat::kPng;
  request.width = 32;
  NImageHost::SConversionLimits limits{};
  // Small enough that a run's memory stays within libFuzzer's own bound.
  limits.maxPixels = 4'000'000;
  limits.sourceFormats = sourceFormats;
  limits.report = [](const std::string&) {};
  const NImageHost::SConversionResult result = NImageHost::ConvertImage(source, request, limits);
  if (result.error != NImageHost::EConversionError::kNone) {
    Check(!result.message.empty());
    return;
  }
  const std::uint8_t* encoded = nullptr;
  std::size_t encodedSize = 0;
  Check(NImageHost::StreamBytes(result.stream.Get(), &encoded, &encodedSize) && encodedSize > 8);
  Check(NImageHost::StreamMimeType(result.stream.Get()) == "image/png");
}

}  // namespace NQuarvoFuzz
