// The one UTF-8 encoder of the module and its tests, from 16-bit text.
//
// Its one rule for bad input: an unpaired surrogate names no character, so
// the text has no UTF-8 form and the answer says so; the bytes put before
// it are the caller's to drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace NQuarvo::NPlatform {

// Calls put(char) for each byte of text's UTF-8 form: at most three bytes a
// unit. False, having stopped there, at an unpaired surrogate.
template <class Put>
bool EncodeUtf8(std::u16string_view text, Put&& put) {
  const auto emit = [&put](std::uint32_t byte) { put(static_cast<char>(byte)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(text[i]);
    if (code >= 0xD800 && code <= 0xDBFF) {
      const std::uint32_t next = i + 1 < text.size() ? static_cast<std::uint16_t>(text[i + 1]) : 0;
      if (next < 0xDC00 || next > 0xDFFF) {
        return false;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    if (code < 0x80) {
      emit(code);
    } else if (code < 0x800) {
      emit(0xC0 | (code >> 6));
      emit(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      emit(0xE0 | (code >> 12));
      emit(0x80 | ((code >> 6) & 0x3F));
      emit(0x80 | (code & 0x3F));
    } else {
      emit(0xF0 | (code >> 18));
      emit(0x80 | ((code >> 12) & 0x3F));
      emit(0x80 | ((code >> 6) & 0x3F));
      emit(0x80 | (code & 0x3F));
    }
  }
  return true;
}

}  // namespace NQuarvo::NPlatform
