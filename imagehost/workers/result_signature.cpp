#include "imagehost/workers/result_signature.h"

#include <array>
#include <cstring>
#include <string_view>

#include "imagehost/imaging/avif_encoder.h"

namespace NImageHost {
namespace {

bool StartsWith(const std::uint8_t* data, std::size_t size, std::string_view prefix,
                std::size_t at = 0) {
  return size >= at + prefix.size() && std::memcmp(data + at, prefix.data(), prefix.size()) == 0;
}

bool Matches(const std::uint8_t* data, std::size_t size, EImageFormat format) {
  using namespace std::string_view_literals;
  switch (format) {
    case EImageFormat::kPng:
      return StartsWith(data, size, "\x89PNG\r\n\x1a\n"sv);
    case EImageFormat::kJpeg:
      return StartsWith(data, size, "\xff\xd8\xff"sv);
    case EImageFormat::kGif:
      return StartsWith(data, size, "GIF87a"sv) || StartsWith(data, size, "GIF89a"sv);
    case EImageFormat::kBmp:
      return StartsWith(data, size, "BM"sv);
    case EImageFormat::kTiff:
      return StartsWith(data, size, "II*\0"sv) || StartsWith(data, size, "MM\0*"sv);
    case EImageFormat::kWebp:
      return StartsWith(data, size, "RIFF"sv) && StartsWith(data, size, "WEBP"sv, 8);
    case EImageFormat::kAvif:
      return IsAvif(data, size);
    case EImageFormat::kAuto:
      return Matches(data, size, EImageFormat::kJpeg) || Matches(data, size, EImageFormat::kPng);
  }
  return false;
}

constexpr std::array<EImageFormat, 7> kEncodedFormats = {
    EImageFormat::kPng,  EImageFormat::kJpeg, EImageFormat::kGif, EImageFormat::kBmp,
    EImageFormat::kTiff, EImageFormat::kWebp, EImageFormat::kAvif};

}  // namespace

bool StartsAsFormat(const std::uint8_t* data, std::size_t size,
                    std::optional<EImageFormat> format) {
  if (data == nullptr) {
    return false;
  }
  if (format) {
    return Matches(data, size, *format);
  }
  for (const EImageFormat candidate : kEncodedFormats) {
    if (Matches(data, size, candidate)) {
      return true;
    }
  }
  return false;
}

}  // namespace NImageHost
