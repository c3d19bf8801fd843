/*
 * Builds the JSON info answer text and the BlurHash placeholder that goes into it. InfoAnswerText
 * writes the fields of SInfoFacts in a fixed order after kInfoAnswerPrefix, escaping the two
 * string fields. PlaceholderOf shrinks a clone of a bitmap to at most 32 pixels a side, converts
 * it to RGB and hashes it.
 */
#include "imagehost/imaging/info_answer.h"

#include <FreeImage.h>

#include <algorithm>
#include <utility>

#include "imagehost/imaging/blurhash.h"
#include "imagehost/imaging/operations/freeimage_pixels.h"
#include "imagehost/imaging/pixel_shaping.h"

namespace NImageHost {
namespace {

// The format names and the hash are plain ASCII of known characters, but a
// name is escaped all the same, so that the answer is always valid JSON.
void AppendString(std::string_view value, std::string* text) {
  text->push_back('"');
  for (const char c : value) {
    // Quote and backslash are escaped; other control bytes and non-ASCII bytes are dropped, not
    // escaped, so "a\x01b" becomes "ab".
    if (c == '"' || c == '\\') {
      text->push_back('\\');
      text->push_back(c);
    } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
      text->push_back(c);
    }
  }
  text->push_back('"');
}

}  // namespace

std::string InfoAnswerText(const SInfoFacts& facts) {
  // The prefix already opens the source object, so fields follow it directly.
  std::string text(kInfoAnswerPrefix);
  text += "\"width\":" + std::to_string(facts.source.width);
  text += ",\"height\":" + std::to_string(facts.source.height);
  text += ",\"format\":";
  AppendString(facts.format, &text);
  text += ",\"orientation\":" + std::to_string(facts.orientation);
  text += facts.alpha ? ",\"alpha\":true" : ",\"alpha\":false";
  text += facts.profile ? ",\"profile\":true" : ",\"profile\":false";
  // Closes source and opens answer in one step.
  text += "},\"answer\":{\"width\":" + std::to_string(facts.answer.width);
  text += ",\"height\":" + std::to_string(facts.answer.height);
  text += "},\"blurhash\":";
  AppendString(facts.blurhash, &text);
  text += "}";
  return text;
}

std::string PlaceholderOf(FIBITMAP* bitmap) {
  const std::uint64_t width = FreeImage_GetWidth(bitmap);
  const std::uint64_t height = FreeImage_GetHeight(bitmap);
  if (width == 0 || height == 0) {
    return {};
  }
  constexpr std::uint64_t kSide = 32;
  // Scaling by the longer side keeps the aspect: 2040x1275 gives 32x20 (1275*32/2040 = 20); the
  // max with 1 keeps a very thin side from reaching 0.
  const std::uint64_t longer = std::max(width, height);
  SSize small{width, height};
  if (longer > kSide) {
    small = {std::max<std::uint64_t>(1, width * kSide / longer),
             std::max<std::uint64_t>(1, height * kSide / longer)};
  }
  CBitmap copy(FreeImage_Clone(bitmap));
  // Resizes only when a side changed; a failed clone carries the empty bitmap on to the check
  // below.
  if (copy && (small.width != width || small.height != height)) {
    copy = Resize(std::move(copy), small);
  }
  copy = ToRgb(std::move(copy));
  if (!copy) {
    return {};
  }
  // Four components go along the longer side and three along the shorter; a square counts as wide.
  const bool wide = width >= height;
  return BlurHash(PixelsOf(copy.Get()), wide ? 4 : 3, wide ? 3 : 4);
}

}  // namespace NImageHost
