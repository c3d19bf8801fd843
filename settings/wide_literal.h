// WideLiteral: an ASCII literal as 16-bit text, made at compile time, so the
// same source names a wide string on both builds (WCHAR is wchar_t on Windows
// and char16_t elsewhere).
#pragma once

#include <array>
#include <cstddef>

#include "platform/types.h"

namespace NQuarvo {

template <std::size_t N>
constexpr std::array<WCHAR, N> WideLiteral(const char (&ascii)[N]) {
  std::array<WCHAR, N> wide{};
  for (std::size_t i = 0; i < N; ++i) {
    wide[i] = static_cast<WCHAR>(ascii[i]);
  }
  return wide;
}

}  // namespace NQuarvo
