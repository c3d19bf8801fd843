// Helpers for the settings tests: 16-bit text from literals on both builds.
#pragma once

#include <string>

#include "platform/types.h"

namespace NQuarvo::NTesting {

using WideString = std::basic_string<WCHAR>;

inline WideString Wide(const std::u16string& text) {
  return WideString(text.begin(), text.end());
}

}  // namespace NQuarvo::NTesting
