/*
 * Converts between 16-bit text and UTF-8 for libxml2, sizing each output buffer for the worst case
 * before encoding or decoding into it. Allocation failure goes to ThrowOutOfMemory rather than
 * std::bad_alloc.
 */
#include "settings/libxml2/utf_conversion.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/utf8_decoder.h"
#include "platform/utf8_encoder.h"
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
  // For example, 5 units need at most 15 bytes plus the terminator: 16.
  std::unique_ptr<char[]> utf8 = AllocateArray<char>(units * 3 + 1);
  std::size_t out = 0;
  if (!NPlatform::EncodeUtf8(std::u16string_view(text, units),
                             [&](char byte) { utf8[out++] = byte; })) {
    // A null result reaches ChildElement, Attribute and Load as S_FALSE.
    return nullptr;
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
  // out never exceeds size, so the terminator always fits.
  utf16[out] = 0;
  *length = out;
  return utf16;
}

}  // namespace NQuarvo::NLibxml2
