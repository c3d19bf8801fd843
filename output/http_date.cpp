#include "output/http_date.h"

#include <cstdio>
#include <iterator>

#include "platform/platform.h"

namespace NQuarvo {
namespace {

// HTTP dates use these English names whatever the locale.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month number; 0 has no name.
constexpr const char* kMonthNames[] = {nullptr, "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul",   "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool FormatHttpDate(const FILETIME& time, HttpDate* date) {
  SYSTEMTIME calendar{};
  if (!NPlatform::FileTimeToCalendar(time, &calendar)) {
    return false;
  }
  if (calendar.wDayOfWeek >= std::size(kDayNames) || calendar.wMonth == 0 ||
      calendar.wMonth >= std::size(kMonthNames)) {
    return false;
  }
  // A five-digit year makes 30 characters; snprintf reports the full length
  // even when it truncates, so the length test catches it.
  const int length =
      std::snprintf(date->data(), date->size(), "%3s, %02d %3s %04d %02d:%02d:%02d GMT",
                    kDayNames[calendar.wDayOfWeek], calendar.wDay, kMonthNames[calendar.wMonth],
                    calendar.wYear, calendar.wHour, calendar.wMinute, calendar.wSecond);
  return length == static_cast<int>(kHttpDateLength);
}

}  // namespace NQuarvo
