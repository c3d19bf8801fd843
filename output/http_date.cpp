#include "output/http_date.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/file_time.h"
#include "platform/platform.h"

namespace NQuarvo {
namespace {

using NPlatform::kFileTimeUnitsPerSecond;
using NPlatform::kUnixEpochInFileTimeSeconds;

// HTTP dates use these English names whatever the locale.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
// Indexed by month number; 0 has no name.
constexpr const char* kMonthNames[] = {nullptr, "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul",   "Aug", "Sep", "Oct", "Nov", "Dec"};
// The first year a count since 1601 can name.
constexpr int kFirstYear = 1601;

// Writes value as exactly width decimal digits, zero-padded.
char* PutDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

char* PutText(char* out, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

// Days from 1970-01-01 to a proleptic Gregorian date, negative before it
// (H. Hinnant's days-from-civil algorithm); month 1-12.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Month number 1-12 of a three-letter English name; 0 if none.
unsigned MonthNumber(std::string_view name) {
  for (unsigned month = 1; month < std::size(kMonthNames); ++month) {
    if (name == kMonthNames[month]) {
      return month;
    }
  }
  return 0;
}

bool IsWeekday(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kDayNames); ++i) {
    if (name == kDayNames[i] || name == kLongDayNames[i]) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool FormatHttpDate(const FILETIME& time, HttpDateText* date) {
  SYSTEMTIME calendar{};
  if (!NPlatform::FileTimeToCalendar(time, &calendar)) {
    return false;
  }
  if (calendar.wDayOfWeek >= std::size(kDayNames) || calendar.wMonth == 0 ||
      calendar.wMonth >= std::size(kMonthNames)) {
    return false;
  }
  // The form has room for four-digit years only. Written by hand rather
  // than with snprintf, which took a third of a cached answer's time.
  if (calendar.wYear > 9999) {
    return false;
  }
  char* out = date->data();
  out = PutText(out, kDayNames[calendar.wDayOfWeek]);
  out = PutText(out, ", ");
  out = PutDigits(out, calendar.wDay, 2);
  out = PutText(out, " ");
  out = PutText(out, kMonthNames[calendar.wMonth]);
  out = PutText(out, " ");
  out = PutDigits(out, calendar.wYear, 4);
  out = PutText(out, " ");
  out = PutDigits(out, calendar.wHour, 2);
  out = PutText(out, ":");
  out = PutDigits(out, calendar.wMinute, 2);
  out = PutText(out, ":");
  out = PutDigits(out, calendar.wSecond, 2);
  out = PutText(out, " GMT");
  *out = '\0';
  return true;
}

std::string HttpDateString(std::uint64_t fileTime) {
  HttpDateText date{};
  if (!FormatHttpDate(NPlatform::ToFileTime(fileTime), &date)) {
    return {};
  }
  return std::string(date.data(), kHttpDateLength);
}

std::optional<std::uint64_t> ParseHttpDateSeconds(std::string_view text) {
  // Copied so that sscanf has a terminated string; longer text is no date.
  char buffer[64];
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
  const unsigned monthNumber = MonthNumber(month);
  if (!IsWeekday(weekday) || monthNumber == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || year < kFirstYear || year > 9999) {
    return std::nullopt;
  }
  const std::int64_t unixSeconds =
      DaysFromCivil(year, monthNumber, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second;
  return static_cast<std::uint64_t>(unixSeconds +
                                    static_cast<std::int64_t>(kUnixEpochInFileTimeSeconds));
}

bool NotModifiedSince(std::uint64_t fileTime, std::string_view ifModifiedSince) {
  const auto seconds = ParseHttpDateSeconds(ifModifiedSince);
  return seconds && fileTime / kFileTimeUnitsPerSecond <= *seconds;
}

}  // namespace NQuarvo
