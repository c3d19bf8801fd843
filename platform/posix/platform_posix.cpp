// The platform contract on POSIX systems: the C++ clock converted exactly to
// FILETIME units, a civil calendar computed by hand (Windows' rules, proleptic
// Gregorian), and a pthread mutex for the cache lock.
#include <chrono>

#include "platform/platform.h"

namespace NQuarvo::NPlatform {
namespace {

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ull;
constexpr std::uint64_t kUnitsPerSecond = 10000000ull;
constexpr std::uint64_t kSecondsPerDay = 86400ull;
constexpr std::uint64_t kFirstInvalidCount = 1ull << 63;

struct SCivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// days-to-civil algorithm).
SCivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

FILETIME CurrentFileTime() {
  using namespace std::chrono;
  const auto sinceUnixEpoch = system_clock::now().time_since_epoch();
  const auto units = duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(sinceUnixEpoch);
  return ToFileTime(kUnixEpochInFileTime + static_cast<std::uint64_t>(units.count()));
}

int CompareFileTimes(const FILETIME& first, const FILETIME& second) {
  const std::uint64_t a = ToUInt64(first);
  const std::uint64_t b = ToUInt64(second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool FileTimeToCalendar(const FILETIME& time, SYSTEMTIME* calendar) {
  const std::uint64_t count = ToUInt64(time);
  if (count >= kFirstInvalidCount) {
    return false;
  }
  const std::uint64_t totalSeconds = count / kUnitsPerSecond;
  const std::uint64_t daysSince1601 = totalSeconds / kSecondsPerDay;
  const std::uint64_t secondOfDay = totalSeconds % kSecondsPerDay;
  // 1601-01-01 was a Monday; 134774 days separate it from 1970-01-01.
  const SCivilDate date = CivilFromDays(static_cast<std::int64_t>(daysSince1601) - 134774);
  calendar->wYear = static_cast<WORD>(date.year);
  calendar->wMonth = static_cast<WORD>(date.month);
  calendar->wDayOfWeek = static_cast<WORD>((daysSince1601 + 1) % 7);
  calendar->wDay = static_cast<WORD>(date.day);
  calendar->wHour = static_cast<WORD>(secondOfDay / 3600);
  calendar->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  calendar->wSecond = static_cast<WORD>(secondOfDay % 60);
  calendar->wMilliseconds = static_cast<WORD>(count / 10000 % 1000);
  return true;
}

void CCacheLock::Init() {
  pthread_mutex_init(&m_mutex, nullptr);
}
void CCacheLock::Delete() {
  pthread_mutex_destroy(&m_mutex);
}
void CCacheLock::Enter() {
  pthread_mutex_lock(&m_mutex);
}
void CCacheLock::Leave() {
  pthread_mutex_unlock(&m_mutex);
}

}  // namespace NQuarvo::NPlatform
