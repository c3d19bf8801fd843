// The platform contract: everything the module needs from the operating
// system, stated once. platform/win32 fulfils it with Win32 calls and
// platform/posix with POSIX and the C++ library; no other code in the module
// knows which system it runs on.
//
// Times are FILETIMEs: 64-bit counts of 100-nanosecond units since
// 1601-01-01 UTC.
#pragma once

#include <cstdint>
#include <string>

#include "platform/thread_annotations.h"
#include "platform/types.h"

#if !defined(_WIN32)
#include <pthread.h>

#include <condition_variable>
#include <mutex>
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

// A signal that one thread raises and another waits on. Once raised it stays
// raised; a wait that begins after that ends at once. Exists only between a
// successful Make and Close; Raise and Wait are safe from any thread then.
class CStopSignal {
 public:
  CStopSignal() = default;
  ~CStopSignal() { Close(); }
  CStopSignal(const CStopSignal&) = delete;
  CStopSignal& operator=(const CStopSignal&) = delete;

  // Makes the signal, not raised. False if the system has no resources.
  bool Make();
  void Close();
  bool IsMade() const;
  void Raise();
  // Waits for the signal for the full length given, however long (never a
  // wrapped or infinite wait). True if it was raised.
  bool Wait(std::uint64_t milliseconds);
  bool IsRaised();

 private:
#if defined(_WIN32)
  HANDLE m_event = nullptr;
#else
  bool m_made = false;
  std::mutex m_mutex;
  std::condition_variable m_raisedChanged;
  bool m_raised = false;
#endif
};

// The body of a thread the module starts: one pointer-sized argument, a
// 32-bit result.
using ThreadProc = DWORD (*)(void* parameter);

// One thread, started with the default stack size and a null parameter.
class CThread {
 public:
  CThread() = default;
  ~CThread() { Join(); }
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // False if the thread could not be started.
  bool Start(ThreadProc proc);
  bool IsStarted() const { return m_started; }
  // Waits without a time limit until the thread has ended, then lets it go.
  // Nothing happens if none was started.
  void Join();

 private:
  bool m_started = false;
#if defined(_WIN32)
  HANDLE m_handle = nullptr;
#else
  pthread_t m_thread{};
#endif
};

// The full path of the folder that holds the module file containing this
// code, without a trailing separator (except for a root). Never truncated,
// however long. Empty if the system can't tell. moduleHandle is the handle
// the entry point received where the system gives one, else null.
std::basic_string<WCHAR> ModuleDirectory(void* moduleHandle);

// folder and name joined with the system's separator, never truncated.
std::basic_string<WCHAR> CombinePath(const std::basic_string<WCHAR>& folder,
                                     const std::basic_string<WCHAR>& name);

}  // namespace NQuarvo::NPlatform
