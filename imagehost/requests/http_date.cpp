#include "imagehost/requests/http_date.h"

#include <cstdio>
#include <ctime>

namespace NImageHost {
namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000;
constexpr std::uint64_t kEpochDifference = 11644473600;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string HttpDate(std::uint64_t fileTime) {
  const std::uint64_t seconds = fileTime / kUnitsPerSecond;
  if (seconds < kEpochDifference) {
    return {};
  }
  const auto unixTime = static_cast<std::time_t>(seconds - kEpochDifference);
  std::tm calendar{};
  if (gmtime_r(&unixTime, &calendar) == nullptr || calendar.tm_year + 1900 > 9999) {
    return {};
  }
  char text[32];
  const int length =
      std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                    kDays[calendar.tm_wday], calendar.tm_mday, kMonths[calendar.tm_mon],
                    calendar.tm_year + 1900, calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
  return length == 29 ? std::string(text, 29) : std::string();
}

}  // namespace NImageHost
