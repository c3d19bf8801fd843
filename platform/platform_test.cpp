#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8_decoder.h"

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

// Lookups hold the cache lock shared; a second reader gets in while the
// first is still inside (this would never return if shared mode excluded).
TEST(CacheLockTest, ReadersHoldItTogether) {
  CCacheLock lock;
  lock.Init();
  const unsigned first = lock.EnterShared();
  unsigned second = CCacheLock::kReaderSlots;
  std::thread reader([&] {
    second = lock.EnterShared();
    lock.LeaveShared(second);
  });
  reader.join();
  lock.LeaveShared(first);
  EXPECT_LT(first, CCacheLock::kReaderSlots);
  EXPECT_LT(second, CCacheLock::kReaderSlots);
  lock.Enter();
  lock.Leave();
  lock.Delete();
}

// Writers change two plain counters together; no reader may ever see them
// apart, and no writer's change may be lost. Under ThreadSanitizer this
// also proves that each mode orders the memory it guards.
TEST(CacheLockTest, WritersExcludeReadersAndEachOther) {
  constexpr int kThreadsOfEach = 4;
  constexpr int kRounds = 20000;
  CCacheLock lock;
  lock.Init();
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::vector<int> tornReads(kThreadsOfEach, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsOfEach; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.Enter();
        ++first;
        ++second;
        lock.Leave();
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const unsigned slot = lock.EnterShared();
        tornReads[static_cast<std::size_t>(t)] += first != second ? 1 : 0;
        lock.LeaveShared(slot);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  lock.Delete();
  EXPECT_EQ(first, std::uint64_t{kThreadsOfEach} * kRounds);
  EXPECT_EQ(second, first);
  for (const int torn : tornReads) {
    EXPECT_EQ(torn, 0);
  }
}

// One rule for every caller: each malformed sequence is one U+FFFD, and the
// answer says so, so that a caller that must not confuse two inputs can
// refuse them.
TEST(Utf8DecoderTest, MalformedSequencesAreReplacedAndReported) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string expected;
    bool wellFormed;
  } cases[] = {
      {"empty", "", u"", true},
      {"every_plane", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z", u"a\u00E9\u4E2D\U0001F600z", true},
      {"last_code_point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
      {"cut_short_then_ascii",
       "\xE4\xB8"
       "a",
       u"\uFFFDa", false},
      {"cut_short_at_end", "a\xF0\x9F\x98", u"a\uFFFD", false},
      {"overlong", "\xC0\xAF", u"\uFFFD", false},
      {"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD", false},
      {"past_10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", false},
      {"stray_continuation",
       "\x80"
       "b",
       u"\uFFFDb", false},
      {"no_such_lead", "\xFF", u"\uFFFD", false},
  };
  for (const auto& tested : cases) {
    SCOPED_TRACE(tested.name);
    std::u16string decoded;
    EXPECT_EQ(DecodeUtf8(tested.utf8, [&decoded](char16_t unit) { decoded += unit; }),
              tested.wellFormed);
    EXPECT_TRUE(decoded == tested.expected);
  }
}

}  // namespace
}  // namespace NQuarvo::NPlatform
