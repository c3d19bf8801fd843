/*
 * Checks both directions of the conversion: encoding of every UTF-8 length up to the last code
 * point, null for each kind of unpaired surrogate, decoding with a zero after the reported length,
 * and U+FFFD for malformed UTF-8.
 */
#include "settings/libxml2/utf_conversion.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/settings_test_text.h"

namespace NQuarvo::NLibxml2 {
namespace {

using NTesting::Wide;

TEST(UtfConversionTest, ToUtf8EncodesEveryPlaneAndRefusesLoneSurrogates) {
  EXPECT_STREQ(ToUtf8(Wide(u"").c_str()).get(), "");
  EXPECT_STREQ(ToUtf8(Wide(u"/tmp/a\u00E9\u4E2D\U0001F600z").c_str()).get(),
               "/tmp/a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z");
  EXPECT_STREQ(ToUtf8(Wide(u"\U0010FFFF").c_str()).get(), "\xF4\x8F\xBF\xBF");
  // A high surrogate before a letter, a low one with no high before it, and a high one cut off by
  // the terminator.
  const char16_t loneHigh[] = {'a', 0xD83D, 'b', 0};
  const char16_t loneLow[] = {'a', 0xDE00, 0};
  const char16_t highAtEnd[] = {'a', 0xD83D, 0};
  EXPECT_EQ(ToUtf8(Wide(loneHigh).c_str()), nullptr);
  EXPECT_EQ(ToUtf8(Wide(loneLow).c_str()), nullptr);
  EXPECT_EQ(ToUtf8(Wide(highAtEnd).c_str()), nullptr);
}

TEST(UtfConversionTest, ToUtf16DecodesEveryPlane) {
  std::size_t length = 0;
  const auto units = ToUtf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z", &length);
  EXPECT_TRUE(NTesting::WideString(units.get(), length) == Wide(u"a\u00E9\u4E2D\U0001F600z"));
  EXPECT_EQ(units[length], 0);
}

TEST(UtfConversionTest, ToUtf16ReplacesMalformedSequences) {
  // The literal is split so the 'a' is not read as one more hex digit of the escape before it;
  // each fault then yields a single U+FFFD.
  std::size_t length = 0;
  // Truncated, overlong, encoded surrogate, beyond U+10FFFF, stray continuation.
  const auto units = ToUtf16(
      "\xE4\xB8"
      "a\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\x80",
      &length);
  EXPECT_TRUE(NTesting::WideString(units.get(), length) ==
              Wide(u"\uFFFDa\uFFFD\uFFFD\uFFFD\uFFFD"));
}

}  // namespace
}  // namespace NQuarvo::NLibxml2
