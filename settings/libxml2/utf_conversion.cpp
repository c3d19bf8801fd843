#include "settings/libxml2/utf_conversion.h"

#include <cstdint>
#include <cstring>
#include <new>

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

constexpr std::uint32_t kReplacement = 0xFFFD;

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
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const std::size_t size = std::strlen(text);
  // Never more units than bytes.
  std::unique_ptr<WCHAR[]> utf16 = AllocateArray<WCHAR>(size + 1);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < size) {
    const std::uint32_t lead = bytes[i];
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
      minimum = 0x10000;
    } else {
      code = kReplacement;
    }
    std::size_t taken = 1;
    for (; taken <= extra; ++taken) {
      if (i + taken >= size || (bytes[i + taken] & 0xC0) != 0x80) {
        break;
      }
      code = (code << 6) | (bytes[i + taken] & 0x3Fu);
    }
    if (taken <= extra || code < minimum || code > 0x10FFFF || IsHighSurrogate(code) ||
        IsLowSurrogate(code)) {
      code = kReplacement;
    }
    i += taken;
    if (code >= 0x10000) {
      code -= 0x10000;
      utf16[out++] = static_cast<WCHAR>(0xD800 + (code >> 10));
      utf16[out++] = static_cast<WCHAR>(0xDC00 + (code & 0x3FF));
    } else {
      utf16[out++] = static_cast<WCHAR>(code);
    }
  }
  utf16[out] = 0;
  *length = out;
  return utf16;
}

}  // namespace NQuarvo::NLibxml2
