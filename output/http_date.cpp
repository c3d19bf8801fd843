#include "output/http_date.h"

#include <cstring>
#include <iterator>

#include "platform/platform.h"

namespace NQuarvo {
namespace {

// HTTP dates use these English names whatever the locale.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month number; 0 has no name.
constexpr const char* kMonthNames[] = {nullptr, "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul",   "Aug", "Sep", "Oct", "Nov", "Dec"};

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

}  // namespace NQuarvo
