// The platform contract on POSIX systems: the system clock converted exactly to
// FILETIME units, a civil calendar computed by hand (Windows' rules, proleptic
// Gregorian), and a pthread mutex for the cache lock's writers.
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file_time.h"
#include "platform/platform.h"
#include "platform/utf8_decoder.h"

namespace NQuarvo::NPlatform {
namespace {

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
  // The coarse clock: the system time as of the last clock tick, read
  // without asking the hardware. Windows' GetSystemTimeAsFileTime has the
  // same kind of resolution, and stamps every cache lookup.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
    clock_gettime(CLOCK_REALTIME, &now);
  }
  const auto seconds = static_cast<std::int64_t>(now.tv_sec);
  const std::int64_t units =
      seconds * static_cast<std::int64_t>(kFileTimeUnitsPerSecond) + now.tv_nsec / 100;
  return ToFileTime(kUnixEpochInFileTime + static_cast<std::uint64_t>(units));
}

std::uint64_t ElapsedTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kFileTimeUnitsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / 100 + 1;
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
  const std::uint64_t totalSeconds = count / kFileTimeUnitsPerSecond;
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

// The processor number: glibc reads it from memory the kernel keeps up to
// date for the thread, without a system call.
unsigned SpreadHint() {
  const int processor = sched_getcpu();
  return processor < 0 ? 0u : static_cast<unsigned>(processor);
}

unsigned SpreadHintCount() {
  const long processors = sysconf(_SC_NPROCESSORS_CONF);
  return processors < 1 ? 1u : static_cast<unsigned>(processors);
}

void YieldThread() {
  sched_yield();
}

void CSpinningMutex::Init() {
  // Writers hold it for one change of the store's index: a waiter that
  // spins briefly usually gets it without the cost of sleeping and being
  // woken.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(&m_mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
void CSpinningMutex::Delete() {
  pthread_mutex_destroy(&m_mutex);
}
void CSpinningMutex::Enter() {
  pthread_mutex_lock(&m_mutex);
}
void CSpinningMutex::Leave() {
  pthread_mutex_unlock(&m_mutex);
}

bool CStopSignal::Make() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_raised = false;
  return true;
}

void CStopSignal::Close() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_raised = false;
}

void CStopSignal::Raise() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_raised = true;
  }
  m_raisedChanged.notify_all();
}

bool CStopSignal::Wait(std::uint64_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  // Periods beyond what the clock can add are, for any thread, forever.
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - Clock::now() - std::chrono::hours(24));
  std::unique_lock<std::mutex> hold(m_mutex);
  if (milliseconds >= static_cast<std::uint64_t>(longest.count())) {
    m_raisedChanged.wait(hold, [this] { return m_raised; });
    return true;
  }
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
  return m_raisedChanged.wait_until(hold, deadline, [this] { return m_raised; });
}

bool CStopSignal::IsRaised() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_raised;
}

namespace {

void* RunThreadProc(void* proc) {
  reinterpret_cast<ThreadProc>(proc)(nullptr);
  return nullptr;
}

}  // namespace

bool CThread::Start(ThreadProc proc) {
  Join();
  m_started =
      pthread_create(&m_thread, nullptr, &RunThreadProc, reinterpret_cast<void*>(proc)) == 0;
  return m_started;
}

void CThread::Join() {
  if (!m_started) {
    return;
  }
  pthread_join(m_thread, nullptr);
  m_started = false;
}

std::basic_string<WCHAR> ModuleDirectory(void*) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  // The name is as the loader was given it, possibly relative.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                       &std::free);
  if (!resolved) {
    return {};
  }
  const std::string path = resolved.get();
  const auto separator = path.rfind('/');
  if (separator == std::string::npos) {
    return {};
  }
  // Malformed bytes become U+FFFD, so that a strange name still gives a
  // path that fails cleanly.
  return Utf8ToUtf16Replacing(separator == 0 ? std::string("/") : path.substr(0, separator));
}

std::basic_string<WCHAR> CombinePath(const std::basic_string<WCHAR>& folder,
                                     const std::basic_string<WCHAR>& name) {
  std::basic_string<WCHAR> combined = folder;
  if (!combined.empty() && combined.back() != u'/') {
    combined.push_back(u'/');
  }
  return combined + name;
}

}  // namespace NQuarvo::NPlatform
