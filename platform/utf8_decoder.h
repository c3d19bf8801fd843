// The one UTF-8 decoder of the module and the server, to 16-bit text.
//
// Its one rule for bad input: each malformed sequence (a lead byte that
// starts none, continuation bytes cut short, an overlong form, an encoded
// surrogate, a value past U+10FFFF) becomes one U+FFFD, as far as its lead
// byte announced and continuation bytes follow; and the answer says that it
// happened. A caller that must tell two inputs apart (a request path that
// becomes a cache key) refuses such text; a caller that only needs a name
// that fails cleanly (a folder, a settings value) takes the replaced text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NQuarvo::NPlatform {

// Calls put(char16_t) for each unit of text's UTF-16 form: never more units
// than bytes. True if text was well-formed UTF-8.
template <class Put>
bool DecodeUtf8(std::string_view text, Put&& put) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  bool wellFormed = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    bool malformed = false;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1Fu;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0Fu;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07u;
      minimum = 0x10000;
    } else {
      malformed = true;
    }
    std::size_t taken = 1;
    for (; taken <= extra; ++taken) {
      if (i + taken >= text.size()) {
        break;
      }
      const auto next = static_cast<unsigned char>(text[i + taken]);
      if ((next & 0xC0) != 0x80) {
        break;
      }
      code = (code << 6) | (next & 0x3Fu);
    }
    if (malformed || taken <= extra || code < minimum || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      code = kReplacement;
      wellFormed = false;
    }
    i += taken;
    if (code >= 0x10000) {
      code -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (code >> 10)));
      put(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      put(static_cast<char16_t>(code));
    }
  }
  return wellFormed;
}

// text as 16-bit text; none if it is not well-formed UTF-8.
inline std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  if (!DecodeUtf8(text, [&result](char16_t unit) { result += unit; })) {
    return std::nullopt;
  }
  return result;
}

// text as 16-bit text, each malformed sequence replaced as DecodeUtf8 does.
inline std::u16string Utf8ToUtf16Replacing(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  DecodeUtf8(text, [&result](char16_t unit) { result += unit; });
  return result;
}

}  // namespace NQuarvo::NPlatform
