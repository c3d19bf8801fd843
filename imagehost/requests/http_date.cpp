/*
 * Converts between 100-nanosecond counts since 1601 and HTTP date text. HttpDate writes the fixed
 * 29-character GMT form, and CurrentHttpDate caches that text per thread for the current second.
 * ParseHttpDateSeconds reads the IMF-fixdate, RFC 850 and asctime forms into whole seconds since
 * 1601. NotModifiedSince compares the two sides in whole seconds, since an HTTP date carries no
 * fraction.
 */
#include "imagehost/requests/http_date.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace NImageHost {
namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01: subtracting it gives the Unix time gmtime_r takes, and
// adding it back converts timegm's result.
constexpr std::uint64_t kEpochDifference = 11644473600;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month number 0-11 of a three-letter English name; -1 if none.
int MonthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) {
      return i;
    }
  }
  return -1;
}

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
  const std::uint64_t seconds = fileTime / kUnitsPerSecond;
  // Earlier times would wrap the unsigned subtraction below, so they give an empty string.
  if (seconds < kEpochDifference) {
    return {};
  }
  const auto unixTime = static_cast<std::time_t>(seconds - kEpochDifference);
  std::tm calendar{};
  // Years past 9999 are refused so that %04d stays four digits and the text keeps its fixed
  // length.
  if (gmtime_r(&unixTime, &calendar) == nullptr || calendar.tm_year + 1900 > 9999) {
    return {};
  }
  char text[32];
  const int length =
      std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                    kDays[calendar.tm_wday], calendar.tm_mday, kMonths[calendar.tm_mon],
                    calendar.tm_year + 1900, calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
  // E.g. fileTime 116444736000000000 is 11644473600 seconds, which is Unix time 0 and gives "Thu,
  // 01 Jan 1970 00:00:00 GMT", 29 characters; any other length is refused.
  return length == 29 ? std::string(text, 29) : std::string();
}

const std::string& CurrentHttpDate() {
  // Formatted at most once per second per thread; the returned reference holds until this thread
  // calls again in a later second.
  thread_local std::int64_t formattedSecond = -1;
  thread_local std::string formatted;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != formattedSecond) {
    formatted = HttpDate((static_cast<std::uint64_t>(now) + kEpochDifference) * kUnitsPerSecond);
    formattedSecond = now;
  }
  return formatted;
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
  std::tm calendar{};
  // %n stores how many characters were read but does not count among the 7 fields, so requiring
  // used to equal the length refuses trailing text. Each form is tried in turn on the same buffer;
  // in the RFC 850 form "94" becomes 1994 and "05" becomes 2005.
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
  // The weekday only has to be a day name, short or long in any form, and is not checked against
  // the date; month names must match in case. A second of 60 admits a leap second.
  if (!IsWeekday(weekday) || monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || year < 1970 || year > 9999) {
    return std::nullopt;
  }
  calendar.tm_year = year - 1900;
  calendar.tm_mon = monthIndex;
  calendar.tm_mday = day;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  // timegm reads the fields as UTC, so the local time zone plays no part.
  const std::time_t unixTime = timegm(&calendar);
  if (unixTime < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(unixTime) + kEpochDifference;
}

bool NotModifiedSince(std::uint64_t fileTime, std::string_view ifModifiedSince) {
  const auto seconds = ParseHttpDateSeconds(ifModifiedSince);
  // A header that can't be read never counts as not modified. fileTime is cut to whole seconds: a
  // file written 0.7 s into the second the header names compares equal and counts as not modified.
  return seconds && fileTime / kUnitsPerSecond <= *seconds;
}

}  // namespace NImageHost
