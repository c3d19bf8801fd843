// The platform contract: everything the module needs from the operating
// system, stated once. platform/win32 fulfils it with Win32 calls and
// platform/posix with POSIX and the C++ library; no other code in the module
// knows which system it runs on.
//
// Times are FILETIMEs: 64-bit counts of 100-nanosecond units since
// 1601-01-01 UTC.
#pragma once

#include <cstdint>

#include "platform/thread_annotations.h"
#include "platform/types.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace NQuarvo::NPlatform {

constexpr std::uint64_t ToUInt64(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

constexpr FILETIME ToFileTime(std::uint64_t count) {
  return FILETIME{static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
}

// The system clock in UTC. Every reading is a fresh one.
FILETIME CurrentFileTime();

// -1, 0 or 1 as the first time is earlier than, equal to or later than the
// second, comparing the full 64-bit counts as unsigned numbers.
int CompareFileTimes(const FILETIME& first, const FILETIME& second);

// The calendar date and time in UTC of a FILETIME, day of week included.
// Fails (returns false) for counts at or above 2^63, as Windows does.
bool FileTimeToCalendar(const FILETIME& time, SYSTEMTIME* calendar);

// The module's one lock. It exists only between Init and Delete; Enter and
// Leave are valid only in that span. Not re-entrant by contract: no caller
// enters it twice.
class CAPABILITY("mutex") CCacheLock {
 public:
  CCacheLock() = default;
  CCacheLock(const CCacheLock&) = delete;
  CCacheLock& operator=(const CCacheLock&) = delete;

  void Init();
  void Delete();
  void Enter() ACQUIRE();
  void Leave() RELEASE();

 private:
#if defined(_WIN32)
  CRITICAL_SECTION m_section{};
#else
  pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Holds a CCacheLock for the lifetime of the guard.
class SCOPED_CAPABILITY CCacheLockGuard {
 public:
  explicit CCacheLockGuard(CCacheLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Enter(); }
  ~CCacheLockGuard() RELEASE() { m_lock.Leave(); }
  CCacheLockGuard(const CCacheLockGuard&) = delete;
  CCacheLockGuard& operator=(const CCacheLockGuard&) = delete;

 private:
  CCacheLock& m_lock;
};

}  // namespace NQuarvo::NPlatform
