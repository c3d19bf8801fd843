// The platform contract: everything the module needs from the operating
// system, stated once. platform/win32 fulfils it with Win32 calls and
// platform/posix with POSIX and the C++ library; no other code in the module
// knows which system it runs on.
//
// Times are FILETIMEs: 64-bit counts of 100-nanosecond units since
// 1601-01-01 UTC.
#pragma once

#include <atomic>
#include <cstddef>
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

// A steady count of 100-nanosecond units from an arbitrary start, at the
// finest resolution the system offers, for timing how long something took:
// it never goes back and is never 0. The system clock above is too coarse
// for that (a conversion of a small image can fall within one of its ticks).
std::uint64_t ElapsedTicks();

// -1, 0 or 1 as the first time is earlier than, equal to or later than the
// second, comparing the full 64-bit counts as unsigned numbers.
int CompareFileTimes(const FILETIME& first, const FILETIME& second);

// The calendar date and time in UTC of a FILETIME, day of week included.
// Fails (returns false) for counts at or above 2^63, as Windows does.
bool FileTimeToCalendar(const FILETIME& time, SYSTEMTIME* calendar);

// A number, cheap to get, that tends to differ between threads running at
// the same moment: the processor the calling thread runs on where asking is
// cheap, else a number drawn from the thread's identity. Only a hint for
// spreading work over cache lines; it may change at any time.
unsigned SpreadHint();

// How many different values of SpreadHint are worth telling apart: at
// least 1.
unsigned SpreadHintCount();

// Gives the rest of the calling thread's time slice to another ready thread.
void YieldThread();

// The mutex that writers of the cache lock hold, and on which its readers
// wait while a writer is in. Spins briefly before it sleeps: it is held for
// short stretches. Exists only between Init and Delete; not re-entrant.
class CSpinningMutex {
 public:
  CSpinningMutex() = default;
  CSpinningMutex(const CSpinningMutex&) = delete;
  CSpinningMutex& operator=(const CSpinningMutex&) = delete;

  void Init();
  void Delete();
  void Enter();
  void Leave();

 private:
#if defined(_WIN32)
  CRITICAL_SECTION m_section{};
#else
  pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// The module's one lock, held in one of two modes. Exclusive (Enter, Leave)
// is for every change of what it guards; shared (EnterShared, LeaveShared)
// is for lookups, and any number of threads hold it so at once. A thread in
// shared mode announces itself on a reader slot, each on a cache line of its
// own and picked by SpreadHint, so lookups running at the same moment seldom
// write a common line; a writer takes the writers' mutex, raises its flag, and waits for every
// slot to empty. Readers that meet the flag step back and wait on the
// writers' mutex, so a writer is never starved by a stream of lookups.
//
// It exists only between Init and Delete; the other calls are valid only in
// that span. Not re-entrant in either mode: no caller enters it twice.
class CAPABILITY("mutex") CCacheLock {
 public:
  // At most this many reader slots (one per value of SpreadHint): threads
  // beyond this many share slots, which costs only speed.
  static constexpr unsigned kReaderSlots = 32;

  CCacheLock() = default;
  CCacheLock(const CCacheLock&) = delete;
  CCacheLock& operator=(const CCacheLock&) = delete;

  void Init();
  void Delete();
  void Enter() ACQUIRE();
  void Leave() RELEASE();
  // Returns the reader slot taken (below kReaderSlots), to be handed back
  // to LeaveShared.
  unsigned EnterShared() ACQUIRE_SHARED();
  void LeaveShared(unsigned slot) RELEASE_SHARED();

 private:
  // A cache line of its own for each slot, so that readers on different
  // slots don't take lines from one another.
  struct alignas(64) SReaderSlot {
    std::atomic<std::uint32_t> readers{0};
  };

  CSpinningMutex m_writers;
  // The slots in use, set by Init: a writer waits on these alone.
  unsigned m_slotCount = 1;
  alignas(64) std::atomic<bool> m_writing{false};
  SReaderSlot m_readers[kReaderSlots];
};

// Holds a CCacheLock exclusively for the lifetime of the guard.
class SCOPED_CAPABILITY CCacheLockGuard {
 public:
  explicit CCacheLockGuard(CCacheLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Enter(); }
  ~CCacheLockGuard() RELEASE() { m_lock.Leave(); }
  CCacheLockGuard(const CCacheLockGuard&) = delete;
  CCacheLockGuard& operator=(const CCacheLockGuard&) = delete;

 private:
  CCacheLock& m_lock;
};

// Holds a CCacheLock in shared mode for the lifetime of the guard.
class SCOPED_CAPABILITY CCacheLockSharedGuard {
 public:
  explicit CCacheLockSharedGuard(CCacheLock& lock) ACQUIRE_SHARED(lock)
      : m_lock(lock), m_slot(lock.EnterShared()) {}
  ~CCacheLockSharedGuard() RELEASE() { m_lock.LeaveShared(m_slot); }
  CCacheLockSharedGuard(const CCacheLockSharedGuard&) = delete;
  CCacheLockSharedGuard& operator=(const CCacheLockSharedGuard&) = delete;

  // The reader slot this guard holds: per-slot data written under shared
  // mode is written by few threads at once.
  unsigned Slot() const { return m_slot; }

 private:
  CCacheLock& m_lock;
  const unsigned m_slot;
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
  void Raise();
  // Waits for the signal for the full length given, however long (never a
  // wrapped or infinite wait). True if it was raised.
  bool Wait(std::uint64_t milliseconds);
  bool IsRaised();

 private:
#if defined(_WIN32)
  HANDLE m_event = nullptr;
#else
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

// What the module makes of a file whose bytes it would serve again (the
// snapshot), or of the place where it would write one. Only kTrusted lets
// the file be read or replaced; every other verdict says why not.
//
// "Others" are everyone but the process's user and those who can take any
// file anyway: root owning a folder; on Windows SYSTEM and the
// Administrators group.
enum class EFileTrust : std::uint8_t {
  kTrusted,
  // Nothing at the path, or no folder it could be in.
  kMissing,
  // A folder, FIFO, device or socket: no regular file.
  kNotAFile,
  // A symbolic link or other reparse point at the path itself; never
  // followed.
  kLink,
  // Owned by someone other than the process's user (on Windows, or the
  // Administrators group).
  kOtherOwner,
  // Others may write it.
  kWritableByOthers,
  // Its folder is owned by, or can be changed by, others: they could put
  // a file of their own in its place.
  kUnsafeFolder,
  // The system refused to open or examine it for another reason.
  kUnreadable,
};

// A verdict and, for a refusal, what the system showed, in its own terms
// ("mode 0666", "owner uid 65534", an access list's entry); the detail may
// be empty.
struct SFileTrust {
  EFileTrust verdict = EFileTrust::kTrusted;
  std::basic_string<WCHAR> detail;
};

// A file opened for reading. Another process may rename a file over its
// path, or remove it, while it is open: this one keeps reading the file it
// opened. Closed when the object goes.
class CReadableFile {
 public:
  CReadableFile() = default;
  ~CReadableFile();
  CReadableFile(const CReadableFile&) = delete;
  CReadableFile& operator=(const CReadableFile&) = delete;

  // Opens path if it is a file the module can trust with what it serves: a
  // regular file, reached without following a link at its own name (and
  // opened without waiting, whatever is there: a FIFO never blocks the
  // call), owned by the process's user (on Windows, or by the
  // Administrators group), that no others may write, in a folder that is
  // not owned by others and that they may not change (POSIX: owned by the
  // user or root, with no write bit for group or others, sticky or not;
  // Windows: owned by the user, SYSTEM or the Administrators, and no entry
  // of its access list lets others delete its files or change its
  // permissions or owner). The file's own checks are made on the opened
  // file, so the file checked is the file read. Any verdict but kTrusted
  // leaves nothing open.
  SFileTrust Open(const std::basic_string<WCHAR>& path);
  // The file's size in bytes when it was opened.
  std::uint64_t Size() const { return m_size; }
  // Reads exactly size bytes from offset on; false if fewer are there or
  // the system fails.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size);

 private:
  std::uint64_t m_size = 0;
#if defined(_WIN32)
  HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
  int m_descriptor = -1;
#endif
};

// A file written whole under a temporary name beside its target, then put
// in the target's place in one step, so that the target's name always holds
// either the earlier file or the whole new one, whatever happens meanwhile
// (another process doing the same, a crash, a power cut). The temporary is
// removed unless Commit succeeded.
class CReplacingFile {
 public:
  CReplacingFile() = default;
  ~CReplacingFile();
  CReplacingFile(const CReplacingFile&) = delete;
  CReplacingFile& operator=(const CReplacingFile&) = delete;

  // Creates the temporary: the target's name with a suffix unique to this
  // process and this call, made exclusively (an existing file or link by
  // that name fails it, so no link is followed), readable and writable by
  // its owner only. False if it can't be made.
  bool Create(const std::basic_string<WCHAR>& target);
  // Appends size bytes; false if the system takes fewer.
  bool Write(const void* bytes, std::size_t size);
  // Flushes the file to the disk, closes it and renames it over the target
  // (then flushes the folder's entry where the system needs that). False,
  // with the temporary gone and the target as it was, if any step fails.
  bool Commit();

 private:
  void Discard();

#if defined(_WIN32)
  HANDLE m_handle = INVALID_HANDLE_VALUE;
  std::basic_string<WCHAR> m_temporary;
  std::basic_string<WCHAR> m_target;
#else
  int m_descriptor = -1;
  std::string m_temporary;
  std::string m_target;
#endif
};

// Whether a CReplacingFile may put a file at target: its folder passes the
// folder check of CReadableFile::Open, and what is at target now is nothing
// or a regular file (not a link) owned by the process's user (on Windows,
// or by the Administrators group). Such a file may be writable by others:
// replacing it is what puts a private one in its place. kMissing only when
// the folder is missing.
SFileTrust CheckReplaceable(const std::basic_string<WCHAR>& target);

// Tells whoever runs the host about a problem they should fix, in one line
// of text that names the module: on Windows as a warning in the
// Application event log (source "Quarvo") and to a debugger
// (OutputDebugString); elsewhere on the standard error stream, in one
// write. Safe from any thread.
void ReportProblem(const std::basic_string<WCHAR>& line);

// Whether path is relative: to be read from some folder rather than from a
// root or drive.
bool IsRelativePath(const std::basic_string<WCHAR>& path);

// The full path of the folder that holds the module file containing this
// code, without a trailing separator (except for a root). Never truncated,
// however long. Empty if the system can't tell. moduleHandle is the handle
// the entry point received where the system gives one, else null.
std::basic_string<WCHAR> ModuleDirectory(void* moduleHandle);

// folder and name joined with the system's separator, never truncated.
std::basic_string<WCHAR> CombinePath(const std::basic_string<WCHAR>& folder,
                                     const std::basic_string<WCHAR>& name);

}  // namespace NQuarvo::NPlatform
