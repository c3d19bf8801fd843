// The platform contract on Windows: thin calls into Win32.
#include "platform/platform.h"

#include <sddl.h>
#include <shlwapi.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/file_time.h"

namespace NQuarvo::NPlatform {

namespace {

// About as long as an insert holds the writers' mutex.
constexpr DWORD kCacheLockSpinCount = 4000;

}  // namespace

FILETIME CurrentFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return now;
}

std::uint64_t ElapsedTicks() {
  LARGE_INTEGER counter;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const auto count = static_cast<std::uint64_t>(counter.QuadPart);
  const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder apart, so that the product can't
  // overflow however long the machine has run.
  return count / perSecond * kFileTimeUnitsPerSecond +
         count % perSecond * kFileTimeUnitsPerSecond / perSecond + 1;
}

int CompareFileTimes(const FILETIME& first, const FILETIME& second) {
  return static_cast<int>(CompareFileTime(&first, &second));
}

bool FileTimeToCalendar(const FILETIME& time, SYSTEMTIME* calendar) {
  return FileTimeToSystemTime(&time, calendar) != FALSE;
}

// Drawn from the thread's id, which is read from the thread's own block:
// asking for the processor number can cost a system call (it does under
// Wine, some 150 ns, more than the lookup it would serve).
unsigned SpreadHint() {
  const std::uint64_t id = GetCurrentThreadId() >> 2;  // ids are multiples of 4
  return static_cast<unsigned>((id * 0x9E3779B97F4A7C15ull) >> 40);
}

// Four values per processor, so that a few threads drawn at random seldom
// share one.
unsigned SpreadHintCount() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const DWORD processors = system.dwNumberOfProcessors < 1 ? 1 : system.dwNumberOfProcessors;
  return static_cast<unsigned>(processors) * 4;
}

void YieldThread() {
  SwitchToThread();
}

void CSpinningMutex::Init() {
  // Writers hold it for one change of the store's index: a waiter that
  // spins briefly usually gets it without the cost of sleeping and being
  // woken.
  // With a spin count the call cannot fail on the systems this runs on.
  InitializeCriticalSectionAndSpinCount(&m_section, kCacheLockSpinCount);
}
void CSpinningMutex::Delete() {
  DeleteCriticalSection(&m_section);
}
void CSpinningMutex::Enter() {
  EnterCriticalSection(&m_section);
}
void CSpinningMutex::Leave() {
  LeaveCriticalSection(&m_section);
}

}  // namespace NQuarvo::NPlatform

namespace NQuarvo::NPlatform {
namespace {

// The longest single wait that is not INFINITE.
constexpr DWORD kLongestWait = 0xFFFFFFFEu;

}  // namespace

bool CStopSignal::Make() {
  Close();
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return m_event != nullptr;
}

void CStopSignal::Close() {
  if (m_event != nullptr) {
    CloseHandle(m_event);
    m_event = nullptr;
  }
}

void CStopSignal::Raise() {
  SetEvent(m_event);
}

bool CStopSignal::Wait(std::uint64_t milliseconds) {
  if (milliseconds <= kLongestWait) {
    return WaitForSingleObject(m_event, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
  }
  // Longer than one wait can express: wait in pieces up to a deadline.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG remaining = now >= deadline ? 0 : deadline - now;
    const DWORD piece = remaining > kLongestWait ? kLongestWait : static_cast<DWORD>(remaining);
    if (WaitForSingleObject(m_event, piece) == WAIT_OBJECT_0) {
      return true;
    }
    if (remaining <= kLongestWait) {
      return false;
    }
  }
}

bool CStopSignal::IsRaised() {
  return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0;
}

bool CThread::Start(ThreadProc proc) {
  Join();
  m_handle = CreateThread(nullptr, 0, proc, nullptr, 0, nullptr);
  m_started = m_handle != nullptr;
  return m_started;
}

void CThread::Join() {
  if (!m_started) {
    return;
  }
  WaitForSingleObject(m_handle, INFINITE);
  CloseHandle(m_handle);
  m_handle = nullptr;
  m_started = false;
}

std::basic_string<WCHAR> ModuleDirectory(void* moduleHandle) {
  const auto module = static_cast<HMODULE>(moduleHandle);
  std::basic_string<WCHAR> path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    // Cut off: try again with room to spare.
    path.resize(path.size() * 2);
  }
  if (path.size() < MAX_PATH) {
    path.resize(MAX_PATH);
    PathRemoveFileSpecW(path.data());
    path.resize(std::char_traits<WCHAR>::length(path.c_str()));
    return path;
  }
  // Longer than the shell's path functions accept: the folder is everything
  // before the last separator.
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::basic_string<WCHAR>::npos ? std::basic_string<WCHAR>()
                                                     : path.substr(0, separator);
}

std::basic_string<WCHAR> CombinePath(const std::basic_string<WCHAR>& folder,
                                     const std::basic_string<WCHAR>& name) {
  if (folder.size() + name.size() + 2 <= MAX_PATH) {
    WCHAR combined[MAX_PATH];
    if (PathCombineW(combined, folder.c_str(), name.c_str()) != nullptr) {
      return combined;
    }
  }
  std::basic_string<WCHAR> combined = folder;
  if (!combined.empty() && combined.back() != L'\\') {
    combined.push_back(L'\\');
  }
  return combined + name;
}

}  // namespace NQuarvo::NPlatform
