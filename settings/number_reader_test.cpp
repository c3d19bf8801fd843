/*
 * Tests ReadDecimal on a table of inputs: white space, signs, trailing text, inputs with no
 * digits, leading zeros, saturation at both ends of the signed 32-bit range and non-ASCII
 * look-alikes; it also checks that it reads no further than the given length.
 */
#include "settings/number_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "settings/settings_test_text.h"

namespace NQuarvo {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Passes the unit count, not a terminated string, as the reader expects.
std::int32_t Read(const std::u16string& text) {
  const NTesting::WideString units = NTesting::Wide(text);
  return ReadDecimal(units.data(), units.size());
}

TEST(ReadDecimalTest, FollowsWcstolBaseTenRules) {
  struct {
    std::u16string text;
    std::int32_t expected;
  } const cases[] = {
      {u"64", 64},
      {u"", 0},
      {u" \t\n\v\f\r64", 64},
      {u"+64", 64},
      {u"-64", -64},
      {u"64MB", 64},
      {u"6 4", 6},
      {u"1e3", 1},
      {u"0x10", 0},
      {u"MB", 0},
      {u"+", 0},
      {u"-", 0},
      {u"- 5", 0},
      {u"+-5", 0},
      {u"-0", 0},
      {u"0000000000000064", 64},
      {u"2147483647", kMax},
      {u"2147483648", kMax},
      {u"99999999999999999999999", kMax},
      {u"-2147483648", kMin},
      {u"-2147483649", kMin},
      {u"-99999999999999999999999", kMin},
      // Only the six ASCII white-space characters and ASCII digits count, so
      // both builds read the same text the same way.
      {u"\u00A064", 0},
      {u"\u300064", 0},
      {u"\uFF16\uFF14", 0},
      {u"\u0664", 0},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Numbers each row so a failing expectation names its case.
    SCOPED_TRACE(::testing::Message() << "row " << row++);
    EXPECT_EQ(Read(c.text), c.expected);
  }
}

TEST(ReadDecimalTest, StopsAtTheGivenLength) {
  const std::basic_string<WCHAR> units = {'6', '4', '1', '2'};
  // The units past the given length are digits too, so 64 rather than 6412 shows the bound is
  // kept.
  EXPECT_EQ(ReadDecimal(units.data(), 2), 64);
  EXPECT_EQ(ReadDecimal(units.data(), 0), 0);
}

}  // namespace
}  // namespace NQuarvo
