/*
 * Checks that a worker's encoded bytes begin with a known image signature. It tests the format
 * asked for, or otherwise any format a worker may pass through from the source.
 */
#include "imagehost/workers/result_signature.h"

#include "imagehost/imaging/answer_formats.h"

namespace NImageHost {
namespace {

// What a worker writes when no format was asked for: the source's own.
constexpr EImageFormat kSourceFormats[] = {
    EImageFormat::kPng,  EImageFormat::kJpeg, EImageFormat::kGif, EImageFormat::kBmp,
    EImageFormat::kTiff, EImageFormat::kWebp, EImageFormat::kAvif};

// AnswerFormat(format) provides the signature test, so each format's rule is defined once.
bool Matches(const std::uint8_t* data, std::size_t size, EImageFormat format) {
  return AnswerFormat(format).startsAs(data, size);
}

}  // namespace

bool StartsAsFormat(const std::uint8_t* data, std::size_t size,
                    std::optional<EImageFormat> format) {
  if (data == nullptr) {
    return false;
  }
  // A requested format is tested alone, so output of another format is refused even if it is a
  // valid image.
  if (format) {
    return Matches(data, size, *format);
  }
  // With no format asked for, the first matching source format accepts; if none matches, the
  // answer is false.
  for (const EImageFormat candidate : kSourceFormats) {
    if (Matches(data, size, candidate)) {
      return true;
    }
  }
  return false;
}

}  // namespace NImageHost
