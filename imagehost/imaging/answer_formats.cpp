/*
 * Keeps one constant table of answer formats and looks entries up in it by enum, by request name,
 * or by how an answer's bytes begin. Each entry carries a prefix probe. Most probes share
 * StartsWith, while the AVIF and info probes defer to IsAvif and kInfoAnswerPrefix. The lookups
 * walk the table in order, hold no state and return the first match.
 */
#include "imagehost/imaging/answer_formats.h"

#include <FreeImage.h>

#include <array>
#include <cstring>

#include "imagehost/imaging/avif_encoder.h"
#include "imagehost/imaging/info_answer.h"

namespace NImageHost {
namespace {

using namespace std::string_view_literals;

// Compares prefix with the bytes at offset at. It returns false on null data or when fewer than at
// plus the prefix's length bytes exist, so no probe reads past size.
bool StartsWith(const std::uint8_t* data, std::size_t size, std::string_view prefix,
                std::size_t at = 0) {
  return data != nullptr && size >= at + prefix.size() &&
         std::memcmp(data + at, prefix.data(), prefix.size()) == 0;
}

bool IsPng(const std::uint8_t* data, std::size_t size) {
  return StartsWith(data, size, "\x89PNG\r\n\x1a\n"sv);
}
bool IsJpeg(const std::uint8_t* data, std::size_t size) {
  return StartsWith(data, size, "\xff\xd8\xff"sv);
}
bool IsGif(const std::uint8_t* data, std::size_t size) {
  return StartsWith(data, size, "GIF87a"sv) || StartsWith(data, size, "GIF89a"sv);
}
bool IsBmp(const std::uint8_t* data, std::size_t size) {
  return StartsWith(data, size, "BM"sv);
}
bool IsTiff(const std::uint8_t* data, std::size_t size) {
  // The sv literals keep their embedded zero byte in their length, so each prefix compares four
  // bytes.
  return StartsWith(data, size, "II*\0"sv) || StartsWith(data, size, "MM\0*"sv);
}
bool IsWebp(const std::uint8_t* data, std::size_t size) {
  // The second tag is checked at offset 8, so a buffer under 12 bytes fails.
  return StartsWith(data, size, "RIFF"sv) && StartsWith(data, size, "WEBP"sv, 8);
}
bool IsAvifAnswer(const std::uint8_t* data, std::size_t size) {
  return data != nullptr && IsAvif(data, size);
}
bool IsInfo(const std::uint8_t* data, std::size_t size) {
  return StartsWith(data, size, kInfoAnswerPrefix);
}
bool IsJpegOrPng(const std::uint8_t* data, std::size_t size) {
  return IsJpeg(data, size) || IsPng(data, size);
}

// Order matters: every lookup returns its first match, and AnswerFormat falls back to the last
// entry.
constexpr std::array<SAnswerFormat, 9> kFormats{{
    {EImageFormat::kPng, "png", "image/png", IsPng, true, EAnswerWriter::kFreeImage, FIF_PNG},
    {EImageFormat::kJpeg, "jpeg", "image/jpeg", IsJpeg, false, EAnswerWriter::kFreeImage, FIF_JPEG},
    {EImageFormat::kGif, "gif", "image/gif", IsGif, false, EAnswerWriter::kFreeImage, FIF_GIF},
    {EImageFormat::kBmp, "bmp", "image/bmp", IsBmp, false, EAnswerWriter::kFreeImage, FIF_BMP},
    {EImageFormat::kTiff, "tiff", "image/tiff", IsTiff, true, EAnswerWriter::kFreeImage, FIF_TIFF},
    {EImageFormat::kWebp, "webp", "image/webp", IsWebp, true, EAnswerWriter::kFreeImage, FIF_WEBP},
    {EImageFormat::kAvif, "avif", "image/avif", IsAvifAnswer, true, EAnswerWriter::kAvif, -1},
    {EImageFormat::kJson, "json", "application/json", IsInfo, true, EAnswerWriter::kInfo, -1},
    // JPEG, or PNG for a picture that keeps transparency.
    {EImageFormat::kAuto, "auto", "", IsJpegOrPng, true, EAnswerWriter::kChosen, -1},
}};

}  // namespace

const SAnswerFormat& AnswerFormat(EImageFormat format) {
  for (const SAnswerFormat& entry : kFormats) {
    if (entry.format == format) {
      return entry;
    }
  }
  // An enum value absent from the table yields the auto entry rather than failing.
  return kFormats.back();
}

const SAnswerFormat* AnswerFormatNamed(std::string_view name) {
  for (const SAnswerFormat& entry : kFormats) {
    // The comparison is exact and case-sensitive, so "JPEG" or "jpg" yields null.
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

const SAnswerFormat* NonFreeImageAnswerOf(const std::uint8_t* data, std::size_t size) {
  for (const SAnswerFormat& entry : kFormats) {
    // Only the AVIF and info entries are probed. The auto entry, whose probe would also accept
    // JPEG and PNG, is skipped by its writer.
    if ((entry.writer == EAnswerWriter::kAvif || entry.writer == EAnswerWriter::kInfo) &&
        entry.startsAs(data, size)) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace NImageHost
