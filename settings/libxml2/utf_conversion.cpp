#include "settings/libxml2/utf_conversion.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/utf8_decoder.h"
#include "settings/out_of_memory.h"

namespace NQuarvo::NLibxml2 {

namespace {

template <class T>
std::unique_ptr<T[]> AllocateArray(std::size_t count) {
  T* array = new (std::nothrow) T[count];
  if (array == nullptr) {
    ThrowOutOfMemory();
  }
  return std::unique_ptr<T[]>(array);
}

bool IsHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::unique_ptr<char[]> ToUtf8(const WCHAR* text) {
  std::size_t units = 0;
  while (text[units] != 0) {
    ++units;
  }
  // Each unit needs at most three bytes; a pair of units, four.
  if (units > (SIZE_MAX - 1) / 3) {
    ThrowOutOfMemory();
  }
  std::unique_ptr<char[]> utf8 = AllocateArray<char>(units * 3 + 1);
  std::size_t out = 0;
  auto put = [&](std::uint32_t byte) { utf8[out++] = static_cast<char>(byte); };
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(text[i]);
    if (IsHighSurrogate(code)) {
      const std::uint32_t next = i + 1 < units ? static_cast<std::uint16_t>(text[i + 1]) : 0;
      if (!IsLowSurrogate(next)) {
        return nullptr;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if (IsLowSurrogate(code)) {
      return nullptr;
    }
    if (code < 0x80) {
      put(code);
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    }
  }
  utf8[out] = 0;
  return utf8;
}

std::unique_ptr<WCHAR[]> ToUtf16(const char* text, std::size_t* length) {
  const std::size_t size = std::strlen(text);
  // Never more units than bytes.
  std::unique_ptr<WCHAR[]> utf16 = AllocateArray<WCHAR>(size + 1);
  std::size_t out = 0;
  NPlatform::DecodeUtf8(std::string_view(text, size),
                        [&](char16_t unit) { utf16[out++] = static_cast<WCHAR>(unit); });
  utf16[out] = 0;
  *length = out;
  return utf16;
}

}  // namespace NQuarvo::NLibxml2
