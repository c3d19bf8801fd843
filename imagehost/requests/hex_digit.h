// HexDigitValue: the value of one hexadecimal digit, either case, for every
// reader of hex text in a request or a key file. Pure; safe from any thread.
#pragma once

namespace NImageHost {

// 0 to 15, or -1 if c is not a hex digit.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace NImageHost
