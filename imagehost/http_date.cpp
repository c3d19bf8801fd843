/*
 * Converts between HTTP date strings and 100-nanosecond counts since 1601-01-01 UTC. HttpDate
 * formats through the shared formatter, and CurrentHttpDate caches that text per thread for one
 * wall-clock second. ParseHttpDateSeconds tries the three accepted layouts with sscanf, checks the
 * fields, turns the calendar date into Unix days with DaysFromCivil and then moves it to the 1601
 * epoch. NotModifiedSince compares a file time with a parsed header at whole-second precision.
 */
#include "imagehost/http_date.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "output/http_date.h"
#include "platform/file_time.h"
#include "platform/platform.h"

namespace NImageHost {
namespace {

using NQuarvo::NPlatform::kFileTimeUnitsPerSecond;
using NQuarvo::NPlatform::kUnixEpochInFileTimeSeconds;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The first year a count since 1601 can name.
constexpr int kFirstYear = 1601;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to a proleptic Gregorian date, negative before it
// (H. Hinnant's days-from-civil algorithm); month 1-12.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counts the year from March, so January and February belong to the year before and any leap day
  // falls last. Trace for 1970-01-01: year becomes 1969, era 4, yearOfEra 369, dayOfYear 306,
  // dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Steps down before dividing, so era is the floor for negative years too.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Gives days since 1 March: month 3 gives (0 + 2) / 5 = 0 and month 4 gives (153 + 2) / 5 = 31.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Month number 0-11 of a three-letter English name; -1 if none.
int MonthIndex(std::string_view name) {
  // The comparison is exact and case-sensitive, so "jan" gives -1.
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) {
      return i;
    }
  }
  return -1;
}

// Accepts the short or the long name, case-sensitive, without checking that it matches the date.
bool IsWeekday(std::string_view name) {
  static constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i) {
    if (name == kDays[i] || name == kLongDays[i]) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string HttpDate(std::uint64_t fileTime) {
  NQuarvo::HttpDate date{};
  // An empty string means the formatter refused the time.
  if (!NQuarvo::FormatHttpDate(NQuarvo::NPlatform::ToFileTime(fileTime), &date)) {
    return {};
  }
  // Copies the fixed length, so the result does not depend on a terminator.
  return std::string(date.data(), NQuarvo::kHttpDateLength);
}

const std::string& CurrentHttpDate() {
  // -1 never equals a real second, so each thread formats on its first call. The reference stays
  // valid until the same thread calls again in a later second.
  thread_local std::int64_t formattedSecond = -1;
  thread_local std::string formatted;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != formattedSecond) {
    // Shifts Unix seconds to the 1601 epoch, then scales them to 100-nanosecond units.
    formatted = HttpDate((static_cast<std::uint64_t>(now) + kUnixEpochInFileTimeSeconds) *
                         kFileTimeUnitsPerSecond);
    formattedSecond = now;
  }
  return formatted;
}

std::optional<std::uint64_t> ParseHttpDateSeconds(std::string_view text) {
  // Copied so that sscanf has a terminated string; longer text is no date.
  char buffer[64];
  // At 64 bytes or more there is no room for the terminator, so the text is refused.
  if (text.size() >= sizeof(buffer)) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  char weekday[16] = {};
  char month[4] = {};
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int used = 0;
  // %n stores how many characters were consumed; requiring that to equal the text's size rejects
  // trailing characters. %n is not counted in sscanf's result of 7.
  if (std::sscanf(buffer, "%15[A-Za-z], %2d %3s %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year,
                  &hour, &minute, &second, &used) == 7 &&
      used == static_cast<int>(text.size())) {
    // IMF-fixdate.
  } else if (std::sscanf(buffer, "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", weekday, &day, month,
                         &year, &hour, &minute, &second, &used) == 7 &&
             used == static_cast<int>(text.size())) {
    // RFC 850: a two-digit year more than 50 years ahead is in the past.
    year += year < 70 ? 2000 : 1900;
  } else if (std::sscanf(buffer, "%15[A-Za-z] %3s %2d %2d:%2d:%2d %4d%n", weekday, month, &day,
                         &hour, &minute, &second, &year, &used) == 7 &&
             used == static_cast<int>(text.size())) {
    // asctime.
  } else {
    return std::nullopt;
  }
  const int monthIndex = MonthIndex(month);
  // Allows a second of 60 for a leap second.
  if (!IsWeekday(weekday) || monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || year < kFirstYear || year > 9999) {
    return std::nullopt;
  }
  const std::int64_t unixSeconds =
      DaysFromCivil(year, static_cast<unsigned>(monthIndex + 1), static_cast<unsigned>(day)) *
          86400 +
      hour * 3600 + minute * 60 + second;
  // Because year is at least 1601, the sum is never negative before the cast.
  return static_cast<std::uint64_t>(unixSeconds +
                                    static_cast<std::int64_t>(kUnixEpochInFileTimeSeconds));
}

bool NotModifiedSince(std::uint64_t fileTime, std::string_view ifModifiedSince) {
  const auto seconds = ParseHttpDateSeconds(ifModifiedSince);
  // Drops the fraction of a second, because header dates have none. A file at 10.7 s matches an
  // If-Modified-Since of 10 s. An unparsable value gives false.
  return seconds && fileTime / kFileTimeUnitsPerSecond <= *seconds;
}

}  // namespace NImageHost
