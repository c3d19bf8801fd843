#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace NQuarvo::NPlatform {
namespace {

// The posix calendar must agree with Windows' own conversion field for field.
// The Windows build runs the same table against the system's conversion, so
// both builds are held to one reference.
struct SCalendarCase {
  const char* name;
  std::uint64_t count;
  SYSTEMTIME expected;  // year, month, day of week, day, hour, minute, second, ms
};

constexpr std::uint64_t kFirstInvalid = std::uint64_t{1} << 63;

const SCalendarCase kCalendarCases[] = {
    {"Epoch1601IsAMonday", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {"UnixEpochIsAThursday", 116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {"November1994", 124285853770000000ull, {1994, 11, 0, 6, 8, 49, 37, 0}},
    {"LeapDayOfACenturyYear", 125962560000000000ull, {2000, 2, 2, 29, 0, 0, 0, 0}},
    {"LeapDay2024AtNoon", 133536816000000000ull, {2024, 2, 4, 29, 12, 0, 0, 0}},
    {"LastTickOfYear9999", 2650467743999999999ull, {9999, 12, 5, 31, 23, 59, 59, 999}},
    {"FirstInstantOfYear10000", 2650467744000000000ull, {10000, 1, 6, 1, 0, 0, 0, 0}},
    {"LastConvertibleCount", kFirstInvalid - 1, {30828, 9, 4, 14, 2, 48, 5, 477}},
};

class CalendarTest : public ::testing::TestWithParam<SCalendarCase> {};

TEST_P(CalendarTest, FieldsMatchTheWindowsConversion) {
  const SCalendarCase& tested = GetParam();
  SYSTEMTIME calendar{};
  ASSERT_TRUE(FileTimeToCalendar(ToFileTime(tested.count), &calendar));
  EXPECT_EQ(calendar.wYear, tested.expected.wYear);
  EXPECT_EQ(calendar.wMonth, tested.expected.wMonth);
  EXPECT_EQ(calendar.wDayOfWeek, tested.expected.wDayOfWeek);
  EXPECT_EQ(calendar.wDay, tested.expected.wDay);
  EXPECT_EQ(calendar.wHour, tested.expected.wHour);
  EXPECT_EQ(calendar.wMinute, tested.expected.wMinute);
  EXPECT_EQ(calendar.wSecond, tested.expected.wSecond);
  EXPECT_EQ(calendar.wMilliseconds, tested.expected.wMilliseconds);
}

INSTANTIATE_TEST_SUITE_P(FileTimeToCalendar, CalendarTest, ::testing::ValuesIn(kCalendarCases),
                         [](const ::testing::TestParamInfo<SCalendarCase>& tested) {
                           return tested.param.name;
                         });

TEST(FileTimeToCalendarLimits, CountsFromTwoToTheSixtyThirdFail) {
  for (const std::uint64_t count : {kFirstInvalid, kFirstInvalid + 1, ~std::uint64_t{0}}) {
    SYSTEMTIME calendar{};
    EXPECT_FALSE(FileTimeToCalendar(ToFileTime(count), &calendar)) << count;
  }
}

}  // namespace
}  // namespace NQuarvo::NPlatform
