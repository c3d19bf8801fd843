/*
 * Checks the HTTP date writer and reader against fixed times. Each case is written, read back to
 * whole seconds and tested with NotModifiedSince on both sides of a one-second step. Times the
 * four-digit form cannot reach must give an empty string or no value.
 */
#include "output/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace NQuarvo {
namespace {

// The division by this gives the whole second that a date names.
constexpr std::uint64_t kUnitsPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpoch = 11644473600;

// Every date the module can write, the server writes the same way and reads
// back: before 1970 as after it.
TEST(HttpDateTest, DatesFrom1601OnAreWrittenAndReadBack) {
  const struct {
    const char* name;
    std::uint64_t fileTime;
    const char* text;
  } cases[] = {
      {"first_second_of_1601", 0, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {"last_second_of_1969", (kUnixEpoch - 1) * kUnitsPerSecond + 9999999,
       "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"first_second_of_1970", kUnixEpoch * kUnitsPerSecond, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"leap_day_1904", (kUnixEpoch - 2077747200) * kUnitsPerSecond + 1234567,
       "Mon, 29 Feb 1904 00:00:00 GMT"},
  };
  for (const auto& tested : cases) {
    SCOPED_TRACE(tested.name);
    EXPECT_EQ(HttpDateString(tested.fileTime), tested.text);
    // Sub-second units, such as the 1234567 in the 1904 case, are dropped both by this division
    // and by the written date.
    EXPECT_EQ(ParseHttpDateSeconds(tested.text), tested.fileTime / kUnitsPerSecond);
    EXPECT_TRUE(NotModifiedSince(tested.fileTime, tested.text));
    // One second later, the same date no longer covers the source.
    EXPECT_FALSE(NotModifiedSince(tested.fileTime + kUnitsPerSecond, tested.text));
  }
}

TEST(HttpDateTest, TimesWithoutAFourDigitDateHaveNone) {
  // A count of 2^63 has no calendar date.
  EXPECT_EQ(HttpDateString(std::uint64_t{1} << 63), "");
  // 10000-01-01, 253402300800 seconds after 1970 began.
  EXPECT_EQ(HttpDateString((kUnixEpoch + 253402300800ull) * kUnitsPerSecond), "");
  EXPECT_EQ(ParseHttpDateSeconds("Sun, 31 Dec 1600 23:59:59 GMT"), std::nullopt);
}

}  // namespace
}  // namespace NQuarvo
